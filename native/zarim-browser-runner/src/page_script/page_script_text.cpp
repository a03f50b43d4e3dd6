/*
 * Turns fixed JavaScript templates and host-supplied texts into finished scripts. A builder first
 * encodes its texts with json_string_literal, returns the first encoding error, and only then lets
 * fill put the literals in place of the bare markers. The page script must run first: it holds the
 * page's network calls to the two given origins and defines capture and act under the boundary
 * name. A capture call then stores a snapshot id and fresh node ids in the page, and an act call
 * must name both again. The redaction script stands apart and uses neither the boundary nor the
 * stored state.
 */
#include "native/zarim-browser-runner/src/page_script/page_script_text.h"

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unicode.h"

namespace zarim::runner {
namespace {

// Runs before any of the page's own code, in every document and frame. Page
// code may later replace any global or prototype member, so whatever the
// confinement depends on (the URL parser and its getters, the request brand
// check, Reflect, Proxy, property definition) is taken here, once; the page
// API's own bookkeeping lives in objects without a prototype. The page can
// still make `capture` and `act` report nonsense: the host reads their
// answers strictly.
constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  const HTTP_ORIGIN = @HTTP_ORIGIN@;
  const WEBSOCKET_ORIGIN = @WEBSOCKET_ORIGIN@;
  const BOUNDARY = @BOUNDARY@;

  const global = window;
  const ObjectCtor = Object;
  const defineProperty = ObjectCtor.defineProperty;
  const ownDescriptor = ObjectCtor.getOwnPropertyDescriptor;
  const freeze = ObjectCtor.freeze;
  const createObject = ObjectCtor.create;
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const ProxyCtor = Proxy;
  const DomException = global.DOMException;
  const UrlCtor = global.URL;
  const getter = (proto, key) => {
    try {
      const d = ownDescriptor(proto, key);
      return d && typeof d.get === 'function' ? d.get : null;
    } catch (e) {
      return null;
    }
  };
  const urlHref = getter(UrlCtor.prototype, 'href');
  const urlOrigin = getter(UrlCtor.prototype, 'origin');
  const urlProtocol = getter(UrlCtor.prototype, 'protocol');
  const requestUrl = typeof global.Request === 'function' ? getter(global.Request.prototype, 'url') : null;
  const locationHref = () => global.location.href;

  let computedStyle = null;
  let elementMatches = null;
  let randomValues = null;
  let NativeEvent = null;
  try { computedStyle = global.getComputedStyle.bind(global); } catch (e) {}
  try { elementMatches = global.Element.prototype.matches; } catch (e) {}
  try { randomValues = global.Crypto.prototype.getRandomValues.bind(global.crypto); } catch (e) {}
  try { NativeEvent = global.Event; } catch (e) {}

  const refuse = function () {
    throw new DomException('Blocked by zarim Code browser policy', 'SecurityError');
  };

  const replace = (target, key, value) => {
    try {
      const existing = ownDescriptor(target, key);
      defineProperty(target, key, {
        value: value,
        writable: false,
        configurable: false,
        enumerable: existing ? !!existing.enumerable : false,
      });
    } catch (e) {
      // The environment keeps its own; nothing to report.
    }
  };

  // The URL a confined call may use, absolute, or a refusal. A real request
  // object (brand-checked through the captured getter, which throws for
  // anything else) is judged by its own URL; any other object by its member
  // `url`, a string as it is.
  const HTTP = 0;
  const WEBSOCKET = 1;
  const requestUrlOf = (value) => {
    if (requestUrl === null) return null;
    try {
      return apply(requestUrl, value, []);
    } catch (e) {
      return null;
    }
  };
  const checkedUrl = (value, kind) => {
    let text = null;
    let isRequest = false;
    if (typeof value === 'string') {
      text = value;
    } else if (value !== null && typeof value === 'object') {
      const own = requestUrlOf(value);
      if (typeof own === 'string') {
        text = own;
        isRequest = true;
      } else {
        text = value.url;
      }
    }
    if (typeof text !== 'string') refuse();
    let parsed;
    try {
      parsed = new UrlCtor(text, locationHref());
    } catch (e) {
      refuse();
    }
    const origin = apply(urlOrigin, parsed, []);
    const protocol = apply(urlProtocol, parsed, []);
    const ok = kind === WEBSOCKET ? origin === WEBSOCKET_ORIGIN && protocol === 'ws:'
                                  : origin === HTTP_ORIGIN && protocol === 'http:';
    if (!ok) refuse();
    return { href: apply(urlHref, parsed, []), isRequest: isRequest };
  };

  try {
    if (typeof global.fetch === 'function') {
      const nativeFetch = global.fetch.bind(global);
      // The native fetch gets the URL that was checked; only a real request
      // object, checked by its own URL, is handed on as it is.
      replace(global, 'fetch', function fetch(input, init) {
        const checked = checkedUrl(input, HTTP);
        return nativeFetch(checked.isRequest ? input : checked.href, init);
      });
    }
  } catch (e) {}

  try {
    const Xhr = global.XMLHttpRequest;
    if (Xhr && Xhr.prototype) {
      const nativeOpen = Xhr.prototype.open;
      replace(Xhr.prototype, 'open', function open(method, url) {
        const href = checkedUrl(url, HTTP).href;
        const args = arguments.length > 2 ? [method, href, arguments[2], arguments[3], arguments[4]] : [method, href];
        return apply(nativeOpen, this, args);
      });
    }
  } catch (e) {}

  const confineConstructor = (name, kind) => {
    try {
      const Native = global[name];
      if (typeof Native !== 'function') return;
      replace(global, name, new ProxyCtor(Native, {
        construct(target, args, newTarget) {
          if (args.length === 0) refuse();
          const href = checkedUrl(args[0], kind).href;
          return construct(target, args.length > 1 ? [href, args[1]] : [href], newTarget);
        },
      }));
    } catch (e) {}
  };
  confineConstructor('WebSocket', WEBSOCKET);
  confineConstructor('EventSource', HTTP);

  for (const name of ['Worker', 'SharedWorker', 'RTCPeerConnection', 'webkitRTCPeerConnection', 'WebTransport']) {
    try {
      const Native = global[name];
      if (typeof Native === 'function') replace(global, name, new ProxyCtor(Native, { construct: refuse }));
    } catch (e) {}
  }

  try {
    const NavigatorProto = global.Navigator && global.Navigator.prototype;
    const nativeBeacon = NavigatorProto && NavigatorProto.sendBeacon;
    if (typeof nativeBeacon === 'function') {
      replace(NavigatorProto, 'sendBeacon', function sendBeacon(url, data) {
        return apply(nativeBeacon, this, [checkedUrl(url, HTTP).href, data]);
      });
    }
  } catch (e) {}

  try {
    const Container = global.ServiceWorkerContainer;
    if (Container && Container.prototype) replace(Container.prototype, 'register', refuse);
  } catch (e) {}

  for (const name of ['showOpenFilePicker', 'showSaveFilePicker', 'showDirectoryPicker']) {
    replace(global, name, refuse);
  }

  try {
    const media = global.navigator.mediaDevices;
    if (media) replace(media, 'getUserMedia', refuse);
  } catch (e) {}
  try {
    const clipboard = global.navigator.clipboard;
    if (clipboard) {
      for (const name of ['read', 'readText', 'write', 'writeText']) replace(clipboard, name, refuse);
    }
  } catch (e) {}
  try {
    const geolocation = global.navigator.geolocation;
    if (geolocation) {
      replace(geolocation, 'getCurrentPosition', refuse);
      replace(geolocation, 'watchPosition', refuse);
    }
  } catch (e) {}

  try {
    global.addEventListener('contextmenu', (event) => { event.preventDefault(); }, true);
    global.addEventListener('click', (event) => {
      const target = event.target;
      if (target && typeof target.matches === 'function' && elementMatches !== null &&
          apply(elementMatches, target, ['input[type="file"]'])) {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
    }, true);
  } catch (e) {}

  // The page API.
  const MOST_NODES = 800;
  const DEEPEST_TARGET = 32;
  const DEEPEST_COUNTED = 64;
  const TEXT_LIMIT = 512;
  const INTERACTIVE =
    'a[href],button,input,textarea,select,[role="button"],[role="link"],[tabindex]';

  const state = createObject(null);
  state.snapshot = null;
  state.targets = createObject(null);

  const bounded = (value) => {
    const text = value === undefined || value === null ? '' : String(value);
    return text.length > TEXT_LIMIT ? text.slice(0, TEXT_LIMIT) : text;
  };
  const attribute = (element, name) => element.getAttribute(name);
  const hex = (bytes) => {
    let out = '';
    for (let i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return out;
  };
  const newNodeId = () => 'browser-node-' + hex(randomValues(new Uint8Array(16)));

  const isVisible = (element, styleOf, width, height) => {
    const style = styleOf(element);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    const opacity = style.opacity === '' ? 1 : Number(style.opacity);
    if (opacity === 0) return false;
    if (element.getClientRects().length === 0) return false;
    const r = element.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.right > 0 && r.bottom > 0 && r.left < width && r.top < height;
  };

  const inputKindOf = (element, tag) => {
    if (tag === 'input') {
      const type = (attribute(element, 'type') || '').toLowerCase() || 'text';
      if (type === 'password') return 'password';
      if (type === 'file') return 'file';
      return 'text';
    }
    return tag === 'textarea' || tag === 'select' ? 'text' : 'none';
  };

  const describe = (element) => {
    const tag = element.tagName ? String(element.tagName).toLowerCase() : '';
    const roleAttribute = attribute(element, 'role');
    let name = '';
    for (const key of ['aria-label', 'title', 'alt']) {
      const value = attribute(element, key);
      if (value) { name = value; break; }
    }
    let text = bounded(element.innerText);
    if (text === '') text = bounded(element.textContent);
    let depth = 0;
    for (let p = element.parentElement; p && depth < DEEPEST_COUNTED; p = p.parentElement) depth++;
    return {
      nodeId: null,
      tag: tag,
      role: bounded(roleAttribute ? roleAttribute : tag),
      name: bounded(name),
      text: text,
      depth: depth,
      visible: isVisible(element, computedStyle, global.innerWidth, global.innerHeight),
      enabled: !element.hasAttribute('disabled') && attribute(element, 'aria-disabled') !== 'true',
      interactive: !!apply(elementMatches, element, [INTERACTIVE]),
      inputKind: inputKindOf(element, tag),
    };
  };

  const capture = (snapshotId) => {
    if (typeof snapshotId !== 'string' || snapshotId.length > 128) return null;
    state.snapshot = snapshotId;
    state.targets = createObject(null);
    const all = global.document.querySelectorAll('*');
    const count = all.length < MOST_NODES ? all.length : MOST_NODES;
    const nodes = [];
    for (let i = 0; i < count; i++) {
      const element = all[i];
      const node = describe(element);
      if (node.visible && node.enabled && node.interactive && node.depth <= DEEPEST_TARGET &&
          node.inputKind !== 'password' && node.inputKind !== 'file') {
        node.nodeId = newNodeId();
        state.targets[node.nodeId] = {
          element: element, tag: node.tag, role: node.role, name: node.name, fillable: node.inputKind === 'text',
        };
      }
      nodes.push(node);
    }
    return { title: bounded(global.document.title), url: locationHref(), nodes: nodes };
  };

  const act = (snapshotId, nodeId, tag, role, name, requiresFillable, value) => {
    if (snapshotId !== state.snapshot || typeof nodeId !== 'string') return false;
    const target = state.targets[nodeId];
    if (target === undefined) return false;
    const element = target.element;
    let valid = false;
    if (element.isConnected) {
      const now = describe(element);
      valid = now.tag === tag && now.role === role && now.name === name && now.visible && now.enabled &&
              now.interactive && now.inputKind !== 'password' && now.inputKind !== 'file' &&
              (requiresFillable !== true || (target.fillable && now.inputKind === 'text'));
    }
    // One action per snapshot, whatever it found.
    state.snapshot = null;
    state.targets = createObject(null);
    if (!valid) return false;
    if (value !== null) {
      element.focus();
      element.value = String(value);
      element.dispatchEvent(new NativeEvent('input', { bubbles: true }));
      element.dispatchEvent(new NativeEvent('change', { bubbles: true }));
    } else {
      element.click();
    }
    return true;
  };

  try {
    defineProperty(global, BOUNDARY, {
      value: freeze({ capture: freeze(capture), act: freeze(act) }),
      writable: false,
      enumerable: false,
      configurable: false,
    });
  } catch (e) {}
})();
)JS";

// `window` rather than `globalThis`: the page can rebind the latter, not the
// former.
constexpr std::string_view kCaptureCall = R"JS((() => {
  const api = window[@BOUNDARY@];
  return api ? api.capture(@SNAPSHOT@) : null;
})())JS";

// The arguments follow the parameter order of `act` in the page script, so the two must change
// together. `act` returns false at once for a snapshot id that is not the stored one or for an
// unknown node id, and the stored snapshot stays usable. Past that point it describes the element
// again, clears the snapshot and its targets, and acts only if tag, role and name still match and
// the element is still visible, enabled and interactive. A second call with the same ids therefore
// gives false. `!!` makes a missing page API read as false as well.
constexpr std::string_view kActCall = R"JS((() => {
  const api = window[@BOUNDARY@];
  return !!(api && api.act(@SNAPSHOT@, @NODE@, @TAG@, @ROLE@, @NAME@, @FILLABLE@, @VALUE@));
})())JS";

// querySelectorAll gives each element once, in document order; the first
// 256 of them are measured, visible or not.
constexpr std::string_view kRedactionScript = R"JS((() => {
  const found = document.querySelectorAll('input,textarea,select,[contenteditable="true"],[data-zarim-redact]');
  const count = found.length < 256 ? found.length : 256;
  const rects = [];
  for (let i = 0; i < count; i++) {
    const element = found[i];
    const style = window.getComputedStyle(element);
    if (style.display === 'none' || style.visibility === 'hidden') continue;
    const opacity = style.opacity === '' ? 1 : Number(style.opacity);
    if (opacity === 0 || element.getClientRects().length === 0) continue;
    const r = element.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && r.right > 0 && r.bottom > 0 &&
        r.left < window.innerWidth && r.top < window.innerHeight) {
      rects.push({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    }
  }
  return rects;
})())JS";

// Replaces each "@NAME@" of `text` by its value; the values are JSON
// literals, which cannot hold an "@NAME@" of their own that would be seen
// again, as the scan continues after each inserted value.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size() + 256);
  // Everything before `at` has already been copied or replaced, and it is never looked at again.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('@', at);
    // No marker can start any more; the rest is copied after the loop, as it is for a last '@'
    // without a partner.
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('@', open + 1);
    if (close == std::string_view::npos) break;
    // In `window[@BOUNDARY@]` the signs stand at 7 and 16, so the key is the 16 - 7 - 1 = 8
    // characters from position 8, and the scan goes on at 17.
    const std::string_view key = text.substr(open + 1, close - open - 1);
    const std::string_view* value = nullptr;
    // The whole key is compared, so no name can match as part of a longer one. `value` points into
    // the initializer list, which lives until this call returns. If a name were listed twice, the
    // last entry would win.
    for (const auto& [name, v] : values) {
      if (name == key) value = &v;
    }
    // An unknown key gives up only its first '@', because the second one may open a real marker.
    // With TAG known, `a@b@TAG@` first yields the key `b`; `a@` is copied, the scan resumes at
    // position 2, and the next pair of signs gives TAG. Skipping past the closing sign instead
    // would lose that marker.
    if (value == nullptr) {
      out.append(text.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(text.substr(at, open - at));
    out.append(*value);
    // Moving past the marker in `text`, and not in `out`, is what keeps inserted values out of the
    // scan.
    at = close + 1;
  }
  // When the text ends with a marker, `at` equals its size, and substr gives an empty piece there
  // instead of throwing.
  out.append(text.substr(at));
  return out;
}

}  // namespace

// Encodes a text for direct insertion into a script: the surrounding quotes belong to the result,
// and the templates therefore write their markers without quotes. The text `in"put` comes back as
// `"in\"put"`, and an empty text as `""`, which is still a complete literal.
std::variant<std::string, BrowserErrorCode> json_string_literal(std::string_view text) {
  // Checked before anything is written, so a bad text yields the error alone and never a partly
  // built literal.
  if (!is_valid_utf8(text)) return BrowserErrorCode::kSerializationFailed;
  std::string out = "\"";
  // The escaped body arrives in pieces through the callback, which appends them to `out` between
  // the two quotes.
  append_json_string_body(text, [&out](std::string_view piece) { out += piece; });
  out += '"';
  return out;
}

std::variant<std::string, BrowserErrorCode> build_page_script(std::string_view http_origin,
                                                              std::string_view websocket_origin,
                                                              std::string_view boundary_name) {
  // These stay named locals because fill receives views of the strings inside them, which must
  // live until it has returned.
  auto http = json_string_literal(http_origin);
  auto websocket = json_string_literal(websocket_origin);
  auto boundary = json_string_literal(boundary_name);
  // The first failure in this order is the one returned. After the loop each variant is known to
  // hold a string, so the std::get calls below cannot throw.
  for (auto* v : {&http, &websocket, &boundary}) {
    if (const auto* code = std::get_if<BrowserErrorCode>(v)) return *code;
  }
  // Only the text between '@' signs is replaced; the JavaScript constants of the same names stay
  // as they are, as in `const BOUNDARY = "b";`.
  return fill(kPageScript, {{"HTTP_ORIGIN", std::get<std::string>(http)},
                            {"WEBSOCKET_ORIGIN", std::get<std::string>(websocket)},
                            {"BOUNDARY", std::get<std::string>(boundary)}});
}

// Builds the call that opens a new snapshot in the page. `capture` stores the id and drops the
// targets of the snapshot before it, so node ids handed out earlier stop working. An id longer
// than 128 characters gives null and leaves the stored snapshot alone. Only elements that are
// visible, enabled, interactive, at most 32 levels deep and not password or file inputs receive a
// node id; the others are listed with a null one. A boundary name that differs from the one in the
// page script finds no API and also gives null.
std::variant<std::string, BrowserErrorCode> build_capture_call(std::string_view boundary_name,
                                                               std::string_view snapshot_id) {
  auto boundary = json_string_literal(boundary_name);
  auto snapshot = json_string_literal(snapshot_id);
  // Checked before fill, as std::get would throw on a variant that holds an error code.
  for (auto* v : {&boundary, &snapshot}) {
    if (const auto* code = std::get_if<BrowserErrorCode>(v)) return *code;
  }
  return fill(kCaptureCall, {{"BOUNDARY", std::get<std::string>(boundary)},
                             {"SNAPSHOT", std::get<std::string>(snapshot)}});
}

// Builds the call that clicks or fills one element of the latest snapshot. Tag, role and name must
// be passed just as capture reported them, because `act` compares them by strict equality with a
// new description of the element. Role and name are cut to 512 characters there, so a longer
// original text would not match. The fillable flag adds a condition: the element must have counted
// as a text field at capture and must still do so now.
std::variant<std::string, BrowserErrorCode> build_act_call(std::string_view boundary_name,
                                                           std::string_view snapshot_id, std::string_view node_id,
                                                           const ActionTarget& target,
                                                           const std::optional<std::string>& fill_value) {
  auto boundary = json_string_literal(boundary_name);
  auto snapshot = json_string_literal(snapshot_id);
  auto node = json_string_literal(node_id);
  auto tag = json_string_literal(target.tag);
  auto role = json_string_literal(target.role);
  auto name = json_string_literal(target.name);
  // The variant starts as the bare word null, which `act` takes as a click. An absent value thus
  // gives `null`, an empty one gives `""` and clears the field, and the text null gives `"null"`,
  // which is typed as four letters.
  std::variant<std::string, BrowserErrorCode> value = std::string("null");
  // A failed encoding lands in the same variant, so the loop below catches it along with the
  // others.
  if (fill_value) value = json_string_literal(*fill_value);
  for (auto* v : {&boundary, &snapshot, &node, &tag, &role, &name, &value}) {
    if (const auto* code = std::get_if<BrowserErrorCode>(v)) return *code;
  }
  // FILLABLE goes in as a bare boolean, not as a string. `act` applies the extra text field check
  // only when the argument is strictly `true`, and a quoted `"true"` would skip it.
  return fill(kActCall, {{"BOUNDARY", std::get<std::string>(boundary)},
                         {"SNAPSHOT", std::get<std::string>(snapshot)},
                         {"NODE", std::get<std::string>(node)},
                         {"TAG", std::get<std::string>(tag)},
                         {"ROLE", std::get<std::string>(role)},
                         {"NAME", std::get<std::string>(name)},
                         {"FILLABLE", target.fillable ? "true" : "false"},
                         {"VALUE", std::get<std::string>(value)}});
}

// The script holds no markers, so it needs no fill and cannot fail; the view points at a constant
// that lasts as long as the program. The rectangles are not clipped to the viewport: a field
// reaching from left -10 to right 50 passes the tests and is returned with left -10, so a caller
// that paints over them has to expect edges outside the picture. Positions hold for the moment of
// evaluation, and scrolling or a new layout makes them stale.
std::string_view redaction_script() { return kRedactionScript; }

}  // namespace zarim::runner
