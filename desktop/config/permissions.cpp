/*
 * Turns tables of command names into a permission catalogue, resolves the main window's capability
 * against it, and answers whether a window and page may run a command. Building goes from names to
 * allow and deny permissions, then through nested sets to grants stored under command keys. A
 * check looks up the key in the denied list first and the allowed list second, and returns the
 * scope number of the grant that matched. fetch_url_in_scope is a separate step that tests a URL
 * against such a scope's contents.
 */
#include "desktop/config/permissions.h"

#include <array>
#include <cstdlib>
#include <cstdio>

#include "desktop/config/app_commands.h"
#include "desktop/config/app_identity.h"
#include "desktop/config/service_origin.h"

namespace zarim::config {

namespace {

// The home manifest for identifiers without a colon. Its commands are also the ones whose keys
// carry no "plugin:" prefix.
constexpr std::string_view kAppManifest = "__app-acl__";

// One shell component: the commands it defines, and which of them its default set
// allows. Components whose default allows nothing are reachable only through
// explicit permissions, which the capability does not grant.
struct ComponentCommands {
  std::string_view manifest;
  // Commands in both lists receive allow and deny permissions, but only these enter the
  // component's "default" set. Moving a name here from the other list in a "core:" component
  // therefore grants it to the main window.
  std::vector<std::string_view> default_allowed;
  std::vector<std::string_view> others;
};

const std::vector<ComponentCommands>& shell_components() {
  static const std::vector<ComponentCommands> components = {
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"},
       {"app_show", "app_hide", "set_app_theme"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {}, {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu", {}, {"new", "append", "popup"}},
      {"core:path",
       {},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"core:resources", {"close"}, {}},
      {"core:tray", {}, {"new", "set_icon", "set_tooltip"}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"create_webview", "set_webview_size", "set_webview_position", "set_webview_focus",
        "print"}},
      {"core:window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {"set_size", "set_position", "set_title", "set_always_on_top", "set_fullscreen",
        "minimize", "maximize", "unmaximize", "show", "hide", "close", "destroy", "set_focus",
        "start_dragging"}},
      {"dialog", {}, {"message", "confirm", "ask", "open", "save"}},
      {"http",
       {},
       {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}},
      {"updater", {}, {"check", "download", "install", "download_and_install"}},
  };
  return components;
}

std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

void add_allow_deny(PermissionManifest& manifest, std::string_view command) {
  // Only the identifier is dashed; the command keeps its underscores. "fetch_read_body" yields
  // "allow-fetch-read-body", which allows "fetch_read_body".
  manifest.permissions.push_back({"allow-" + dashed(command), {std::string(command)}, {}});
  manifest.permissions.push_back({"deny-" + dashed(command), {}, {std::string(command)}});
}

PermissionCatalogue build_catalogue() {
  PermissionCatalogue catalogue;
  PermissionManifest& app = catalogue[std::string(kAppManifest)];
  for (auto command : kApplicationCommands) add_allow_deny(app, command);

  PermissionSet core_default{"default", {}};
  for (const auto& component : shell_components()) {
    PermissionManifest& manifest = catalogue[std::string(component.manifest)];
    PermissionSet defaults{"default", {}};
    for (auto command : component.default_allowed) {
      add_allow_deny(manifest, command);
      defaults.permissions.push_back("allow-" + dashed(command));
    }
    for (auto command : component.others) add_allow_deny(manifest, command);
    // Added even when empty: core:default names the default set of each "core:" component, and a
    // missing one would abort the resolution.
    manifest.sets.push_back(std::move(defaults));
    // Dialog, http and updater lack this prefix, so core:default does not reach them.
    if (component.manifest.starts_with("core:")) {
      core_default.permissions.push_back(std::string(component.manifest) + ":default");
    }
  }
  // This set's members are themselves sets, such as "core:window:default", so resolving it takes a
  // further level of nesting.
  catalogue["core"].sets.push_back(std::move(core_default));
  return catalogue;
}

// One entry of the capability's permission list, with the scope it attaches.
struct CapabilityEntry {
  std::string identifier;
  std::optional<CommandScope> scope;
};

std::vector<CapabilityEntry> main_capability_permissions() {
  std::vector<CapabilityEntry> entries;
  entries.push_back({"core:default", std::nullopt});
  // These identifiers have no colon and so resolve in the application manifest; the empty braces
  // mean that no scope is attached.
  for (auto command : kApplicationCommands) entries.push_back({"allow-" + dashed(command), {}});
  Json service = Json::object();
  // The "url" key is the one url_pattern_covers reads, so the two must stay in step.
  service["url"] = std::string(kServiceOrigin);
  for (std::string_view fetch :
       {"fetch", "fetch-cancel", "fetch-send", "fetch-read-body", "fetch-cancel-body"}) {
    entries.push_back({"http:allow-" + std::string(fetch), CommandScope{{service}, {}}});
  }
  return entries;
}

// "manifest:name" splits at the last colon; a bare name belongs to `home`.
std::pair<std::string, std::string> split_identifier(std::string_view identifier,
                                                     std::string_view home) {
  // The last colon counts because manifest names may contain one themselves: "core:window:default"
  // becomes "core:window" and "default".
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos) return {std::string(home), std::string(identifier)};
  return {std::string(identifier.substr(0, colon)), std::string(identifier.substr(colon + 1))};
}

// A catalogue that does not resolve is a programming error in the tables above.
[[noreturn]] void unresolvable(std::string_view identifier) {
  std::fprintf(stderr, "permission %.*s does not resolve\n", static_cast<int>(identifier.size()),
               identifier.data());
  std::abort();
}

void collect(const PermissionCatalogue& catalogue, std::string_view identifier,
             std::string_view home,
             std::vector<std::pair<std::string, const Permission*>>& out, int depth = 0) {
  // Ends the recursion if sets ever refer to each other in a circle. The present tables reach
  // depth 2: core:default, then core:window:default, then allow-title.
  if (depth > 8) unresolvable(identifier);
  auto [manifest_key, name] = split_identifier(identifier, home);
  auto manifest = catalogue.find(manifest_key);
  if (manifest == catalogue.end()) unresolvable(identifier);
  for (const auto& p : manifest->second.permissions) {
    if (p.identifier == name) {
      // Stores a pointer into the catalogue, which must therefore stay unchanged while the
      // collected list is in use. Permissions are searched before sets, so a permission would win
      // over a set of the same name.
      out.emplace_back(manifest_key, &p);
      return;
    }
  }
  for (const auto& set : manifest->second.sets) {
    if (set.identifier == name) {
      for (const auto& member : set.permissions) {
        // The manifest just found becomes the home for its members, so a bare "allow-title" inside
        // core:window is looked up there and not in the application manifest.
        collect(catalogue, member, manifest_key, out, depth + 1);
      }
      return;
    }
  }
  unresolvable(identifier);
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  // Builds the form that checks must use: an application command stays as it is, "title" of
  // "core:window" becomes "plugin:window|title", and "fetch" of "http" becomes
  // "plugin:http|fetch".
  if (manifest_key == kAppManifest) return std::string(command);
  std::string_view component = manifest_key;
  if (component.starts_with("core:")) component.remove_prefix(5);
  return "plugin:" + std::string(component) + "|" + std::string(command);
}

}  // namespace

PermissionAuthority build_permission_authority() {
  PermissionAuthority authority;
  // The catalogue is placed in the authority before resolving, because the collected pointers
  // refer to its elements.
  authority.catalogue = build_catalogue();
  std::uint32_t next_scope = 1;
  for (const auto& entry : main_capability_permissions()) {
    std::vector<std::pair<std::string, const Permission*>> resolved;
    collect(authority.catalogue, entry.identifier, kAppManifest, resolved);
    for (const auto& [manifest_key, permission] : resolved) {
      // Called once per command, so each scoped grant gets a number and a stored copy of its own,
      // even when the contents are equal. The five fetch entries allow one command each and take
      // the numbers 1 to 5.
      auto grant_for = [&]() {
        CommandGrant grant;
        grant.window_patterns = {std::string(kMainWindowLabel)};
        if (entry.scope) {
          grant.scope = next_scope;
          authority.scopes[next_scope] = *entry.scope;
          ++next_scope;
        }
        return grant;
      };
      for (const auto& command : permission->allow) {
        authority.allowed[command_key(manifest_key, command)].push_back(grant_for());
      }
      for (const auto& command : permission->deny) {
        authority.denied[command_key(manifest_key, command)].push_back(grant_for());
      }
    }
  }
  return authority;
}

const PermissionAuthority& permission_authority() {
  // Built on the first call; C++ guarantees that concurrent first calls initialise it once.
  static const PermissionAuthority authority = build_permission_authority();
  return authority;
}

std::string command_not_allowed_text(std::string_view command_key) {
  std::string text = "Command ";
  text += command_key;
  text += " not allowed by ACL";
  return text;
}

bool is_application_page(std::string_view page_url) {
  if (!page_url.starts_with(kAppOrigin)) return false;
  page_url.remove_prefix(kAppOrigin.size());
  return page_url.empty() || page_url[0] == '/' || page_url[0] == '?' || page_url[0] == '#';
}

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with single-star backtracking: linear in practice, no recursion.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and lets it match nothing at first; later mismatches return here.
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and tries the rest of the pattern again. With
      // "m*n" against "main", the star first takes nothing, then "a", then "ai", after which "n"
      // matches the end.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up, so whatever remains of the pattern makes it fail: "main?" does not match
  // "main".
  return p == pattern.size();
}

namespace {

bool grant_matches(const CommandGrant& grant, std::string_view window_label,
                   std::string_view page_url) {
  // A grant marked local applies only to the application's own pages, whatever the window. A grant
  // with no window patterns matches nothing.
  if (grant.local && !is_application_page(page_url)) return false;
  for (const auto& pattern : grant.window_patterns) {
    if (window_pattern_matches(pattern, window_label)) return true;
  }
  return false;
}

const CommandGrant* matching_grant(const std::map<std::string, std::vector<CommandGrant>>& list,
                                   std::string_view key, std::string_view window_label,
                                   std::string_view page_url) {
  auto it = list.find(std::string(key));
  if (it == list.end()) return nullptr;
  for (const auto& grant : it->second) {
    // The first match in insertion order wins and so decides the scope. The pointer is good only
    // while the authority's lists stay unchanged.
    if (grant_matches(grant, window_label, page_url)) return &grant;
  }
  return nullptr;
}

}  // namespace

PermissionDecision check_command_permission(const PermissionAuthority& authority,
                                            std::string_view window_label,
                                            std::string_view page_url,
                                            std::string_view command_key) {
  PermissionDecision decision;
  // This command is decided before either list is read, so window, page and grants play no part in
  // it.
  if (command_key == kChannelDataCommand) {
    decision.allowed = true;
    return decision;
  }
  const CommandGrant* grant = nullptr;
  // A matching denial leaves the grant null and so ends in the same refusal text as a command that
  // was never granted. A denial for another window or page does not count.
  if (!matching_grant(authority.denied, command_key, window_label, page_url)) {
    grant = matching_grant(authority.allowed, command_key, window_label, page_url);
  }
  if (grant == nullptr) {
    decision.refusal = command_not_allowed_text(command_key);
    return decision;
  }
  decision.allowed = true;
  decision.scope = grant->scope;
  return decision;
}

PermissionDecision check_command_permission(std::string_view window_label,
                                            std::string_view page_url,
                                            std::string_view command_key) {
  // Uses the shared authority, so the first check also builds it if nothing has done so before.
  return check_command_permission(permission_authority(), window_label, page_url, command_key);
}

namespace {

bool url_pattern_covers(const Json& value, std::string_view url) {
  if (!value.is_object()) return false;
  auto it = value.find("url");
  if (it == value.end() || !it->is_string()) return false;
  const std::string& origin = it->get_ref<const std::string&>();
  // An entry covers a URL only when the stored origin is a prefix and what follows starts a path,
  // query or fragment. The origin followed by "/v1" is covered; the origin followed by ":8443" or
  // by more host characters is not.
  if (origin.empty() || !url.starts_with(origin)) return false;
  std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

}  // namespace

bool fetch_url_in_scope(const CommandScope& scope, std::string_view url) {
  // Denied entries are tried first and override allowed ones. A scope that allows nothing refuses
  // every URL.
  for (const auto& value : scope.deny) {
    if (url_pattern_covers(value, url)) return false;
  }
  for (const auto& value : scope.allow) {
    if (url_pattern_covers(value, url)) return true;
  }
  return false;
}

}  // namespace zarim::config
