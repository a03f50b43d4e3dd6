#include "desktop/src/lib/json.h"

#include "desktop/src/lib/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

namespace zarim {

std::string json_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Reads the text for the parser and keeps how far it has read, so a handler
// callback can tell where its token began.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// "at line L column C" of the byte at `offset` (both counted from 1).
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// Strings this long are decoded in bulk before the parser runs: its lexer
// takes a string one byte at a time, which for a file's content sent whole
// is most of the parse.
constexpr std::size_t kBulkStringBytes = 4096;

// The first byte in [p, end) that is a quote, a backslash or a control
// character: where a string's plain run stops. `end` when there is none.
const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a string whose opening quote is just before `p`, leaving `p` after
// its closing quote, and appends its decoded value to `out` when given.
// False for anything the parser's own lexer should judge (a control
// character, an escape it might refuse, any \u naming a surrogate, invalid
// UTF-8, no closing quote).
bool scan_string(const char*& p, const char* end, std::string* out) {
  const std::size_t out_start = out ? out->size() : 0;
  for (;;) {
    const char* stop = plain_run_end(p, end);
    if (out) out->append(p, stop);
    p = stop;
    if (p == end || static_cast<unsigned char>(*p) < 0x20) return false;
    if (*p++ == '"') break;
    if (p == end) return false;
    const char e = *p++;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        if (end - p < 4) return false;
        char32_t c = 0;
        for (int k = 0; k < 4; ++k) {
          const int d = hex_digit(p[k]);
          if (d < 0) return false;
          c = (c << 4) | static_cast<char32_t>(d);
        }
        if (c >= 0xD800 && c <= 0xDFFF) return false;
        p += 4;
        if (out) append_utf8(*out, c);
        continue;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
  }
  // Escapes only ever add whole characters, so the decoded text is valid
  // UTF-8 exactly when every raw run was.
  return out == nullptr || is_valid_utf8(std::string_view(*out).substr(out_start));
}

// A text with every long string taken out (each left as ""), and those
// strings decoded, in the order of all the text's strings (keys included).
struct LiftedStrings {
  std::string text;
  std::vector<std::pair<std::size_t, std::string>> strings;  // (index among the text's strings, value)
};

// Nullopt when no string is long enough, or when a long one is something
// the parser's lexer must judge: the text then goes to the parser as it is.
// Outside strings a quote can only begin one, so the strings are found by
// their quotes alone; the parser still checks everything around them.
std::optional<LiftedStrings> lift_long_strings(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  LiftedStrings lifted;
  const char* copied = begin;  // text before this is in lifted.text already
  const char* p = begin;
  std::size_t index = 0;
  while (const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p))) {
    const char* open = static_cast<const char*>(found);
    p = open + 1;
    const char* body = p;
    if (!scan_string(p, end, nullptr)) return std::nullopt;
    if (static_cast<std::size_t>(p - body) >= kBulkStringBytes) {
      const char* q = body;
      std::string value;
      value.reserve(static_cast<std::size_t>(p - body));
      if (!scan_string(q, end, &value)) return std::nullopt;
      if (lifted.strings.empty()) lifted.text.reserve(text.size() / 8);
      lifted.text.append(copied, open);
      lifted.text.append("\"\"");
      copied = p;
      lifted.strings.emplace_back(index, std::move(value));
    }
    ++index;
  }
  if (lifted.strings.empty()) return std::nullopt;
  lifted.text.append(copied, end);
  return lifted;
}

// SAX handler that builds an ordered_json, appends duplicate members instead
// of overwriting the first, and builds nothing nested beyond the bound: a
// too-deep array or object is skipped to its end and stands as null.
class DuplicateKeepingBuilder : public nlohmann::json_sax<Json> {
 public:
  DuplicateKeepingBuilder(Json& root, std::string_view text, const char** furthest, std::size_t max_depth)
      : root_(root), text_(text), furthest_(furthest), max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override {
    take_lifted(v);
    return put(Json(std::move(v)));
  }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object(), false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array(), true); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    take_lifted(k);
    if (skip_from_ == 0) pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntax_error_ = describe_syntax_error(position, ex);
    return false;
  }

  // The first fault in text order, or empty.
  std::string reason() const {
    if (!depth_reason_.empty()) return depth_reason_;
    return syntax_error_;
  }
  // The strings taken out of the text parsed, by their place among its strings.
  void use_lifted(std::vector<std::pair<std::size_t, std::string>>* lifted) { lifted_ = lifted; }
  bool syntax_failed() const { return !syntax_error_.empty(); }
  bool too_deep() const { return !depth_reason_.empty(); }
  bool complete() const { return complete_; }
  std::vector<JsonStep>& too_deep_path() { return too_deep_path_; }

 private:
  // Places a value at the current position and returns where it now lives.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    auto* members = parent->get_ptr<Json::object_t*>();
    if (members->size() == members->capacity()) grow(*members);
    members->emplace_back(std::move(pending_key_), std::move(v));
    return &members->back().second;
  }
  // A member's key is const, so the pair's move may throw and a growing
  // vector copies its members over, values and all (a write's megabyte
  // content among them): the values are moved over here instead. No level
  // of the stack lies inside `members` (deeper levels are closed).
  static void grow(Json::object_t& members) {
    Json::object_t grown;
    grown.reserve(std::max<std::size_t>(8, members.size() * 2));
    for (auto& [key, value] : members) grown.emplace_back(key, std::move(value));
    members.swap(grown);
  }
  void take_lifted(string_t& v) {
    if (lifted_ != nullptr && next_lifted_ < lifted_->size() && (*lifted_)[next_lifted_].first == strings_seen_) {
      v = std::move((*lifted_)[next_lifted_++].second);
    }
    ++strings_seen_;
  }
  bool put(Json v) {
    if (skip_from_ != 0) return true;
    bool number = v.is_number();
    place(std::move(v));
    if (stack_.empty()) finish_root(number);
    return true;
  }
  bool open(Json v, bool array) {
    ++depth_;
    open_arrays_.push_back(array);
    if (skip_from_ != 0) return true;
    if (depth_ <= max_depth_) {
      stack_.push_back(place(std::move(v)));
      return true;
    }
    skip_from_ = depth_;
    place(Json(nullptr));
    if (depth_reason_.empty()) {
      // The furthest byte read is the bracket that opened this container.
      std::size_t offset = static_cast<std::size_t>(*furthest_ - text_.data()) - 1;
      depth_reason_ = "recursion limit exceeded " + position_text(text_, offset);
      for (const Json* level : stack_) {
        if (level->is_array()) {
          too_deep_path_.push_back(JsonStep{false, {}, level->size() - 1});
        } else {
          const auto& members = *level->get_ptr<const Json::object_t*>();
          too_deep_path_.push_back(JsonStep{true, members.back().first, members.size() - 1});
        }
      }
    }
    return true;
  }
  bool close() {
    --depth_;
    open_arrays_.pop_back();
    if (skip_from_ != 0) {
      if (depth_ < skip_from_) skip_from_ = 0;
    } else {
      stack_.pop_back();
    }
    if (depth_ == 0) finish_root(false);
    return true;
  }

  // Notes where the value ended. A number is known to have ended only once
  // the byte after it was read.
  void finish_root(bool number) {
    complete_ = true;
    value_end_ = static_cast<std::size_t>(*furthest_ - text_.data());
    if (number && value_end_ > 0 && std::string_view("0123456789+-.eE").find(text_[value_end_ - 1]) ==
                                        std::string_view::npos) {
      --value_end_;
    }
  }

  std::string describe_syntax_error(std::size_t position, const nlohmann::detail::exception& ex) const {
    // `position` counts the bytes read, the end of the text as one more.
    std::size_t offset = position == 0 ? 0 : position - 1;
    if (complete_) {
      std::size_t at = value_end_;
      while (at < text_.size() && std::string_view(" \t\n\r").find(text_[at]) != std::string_view::npos) ++at;
      return "trailing characters " + position_text(text_, at);
    }
    if (offset < text_.size() && text_[offset] == '\0') {
      return "unexpected NUL byte " + position_text(text_, offset);
    }
    if (position > text_.size()) {
      const char* what = "a value";
      if (std::string_view(ex.what()).find("missing closing quote") != std::string_view::npos) {
        what = "a string";
      } else if (!open_arrays_.empty()) {
        what = open_arrays_.back() ? "a list" : "an object";
      }
      return std::string("EOF while parsing ") + what + " " + position_text(text_, offset);
    }
    // Anything else keeps the parser's own explanation, without its prefix.
    std::string detail = ex.what();
    if (auto colon = detail.find(": "); colon != std::string::npos) detail.erase(0, colon + 2);
    return "invalid JSON " + position_text(text_, offset) + ": " + detail;
  }

  Json& root_;
  std::string_view text_;
  const char** furthest_;
  std::size_t max_depth_;
  std::vector<Json*> stack_;
  std::size_t depth_ = 0;      // open arrays and objects, skipped ones included
  std::vector<bool> open_arrays_;  // per open container: an array (else an object)
  std::size_t skip_from_ = 0;  // the depth of the too-deep container being skipped; 0: building
  bool complete_ = false;
  std::size_t value_end_ = 0;
  std::string pending_key_;
  std::string syntax_error_;
  std::string depth_reason_;
  std::vector<JsonStep> too_deep_path_;
  std::vector<std::pair<std::size_t, std::string>>* lifted_ = nullptr;
  std::size_t next_lifted_ = 0;
  std::size_t strings_seen_ = 0;
};

std::vector<std::pair<std::string_view, const Json*>> sorted_members(const Json& object) {
  std::vector<std::pair<std::string_view, const Json*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
  // std::string_view compares through char_traits<char>, which orders bytes as
  // unsigned char: exactly the canonical byte order.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

// Returns false when the text is not valid UTF-8 and `strict` is set.
bool write_canonical_string(std::string_view text, bool strict, std::string& out) {
  if (!is_valid_utf8(text)) {
    if (strict) return false;
    out += json_dump(Json(std::string(text)));
    return true;
  }
  out.push_back('"');
  append_json_string_body(text, [&out](std::string_view part) { out += part; });
  out.push_back('"');
  return true;
}

// nlohmann writes the shortest round-trip digits with "1.0" for whole values
// and an exponent as "e+21" / "e-07"; the canonical exponent is bare: "e21", "e-7".
void write_canonical_double(double value, std::string& out) {
  std::string text = json_dump(Json(value));
  const auto e = text.find('e');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::size_t at = e + 1;
    std::string sign;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      if (text[at] == '-') sign = "-";
      ++at;
    }
    while (at + 1 < text.size() && text[at] == '0') ++at;
    text = mantissa + "e" + sign + text.substr(at);
  }
  out += text;
}

bool write_canonical(const Json& v, bool strict, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, child] : sorted_members(v)) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_canonical_string(k, strict, out)) return false;
        out.push_back(':');
        if (!write_canonical(*child, strict, out)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& child : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_canonical(child, strict, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::string:
      return write_canonical_string(v.get_ref<const std::string&>(), strict, out);
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        if (strict) return false;
        out += "null";
        return true;
      }
      write_canonical_double(d, out);
      return true;
    }
    case Json::value_t::binary:
      if (strict) return false;
      out += json_dump(v);
      return true;
    default:  // null, boolean, integers
      out += json_dump(v);
      return true;
  }
}

}  // namespace

std::optional<Json> json_parse_keeping_duplicates(std::string_view text, JsonParseFailure* failure,
                                                  std::size_t max_depth) {
  const char* begin = text.data();
  // Most texts parse: read without tracking each byte (a megabyte's request
  // pays for it). Only a failure is read again, tracked, for the position
  // its message names.
  if (text.find('\0') == std::string_view::npos) {
    Json root;
    std::optional<LiftedStrings> lifted = lift_long_strings(text);
    std::string_view parsed = lifted ? std::string_view(lifted->text) : text;
    const char* untracked = parsed.data();
    DuplicateKeepingBuilder builder(root, parsed, &untracked, max_depth);
    if (lifted) builder.use_lifted(&lifted->strings);
    if (Json::sax_parse(parsed.data(), parsed.data() + parsed.size(), &builder, Json::input_format_t::json, true) &&
        !builder.too_deep()) {
      return root;
    }
  }
  Json root;
  const char* furthest = text.data();
  DuplicateKeepingBuilder builder(root, text, &furthest, max_depth);
  bool parsed = Json::sax_parse(TrackingIterator(begin, &furthest), TrackingIterator(begin + text.size(), &furthest),
                                &builder, Json::input_format_t::json, true);
  // The parser takes a NUL byte outside a string for the end of the text;
  // here it is one more byte after the value.
  std::string trailing;
  if (parsed) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      trailing = "trailing characters " + position_text(text, nul);
    }
  }
  if (parsed && trailing.empty() && !builder.too_deep()) return root;
  if (failure) {
    failure->reason = builder.too_deep() ? builder.reason() : (parsed ? trailing : builder.reason());
    failure->too_deep.reset();
    if (parsed && trailing.empty()) {
      failure->too_deep = JsonParseFailure::TooDeep{std::move(root), std::move(builder.too_deep_path())};
    }
  }
  return std::nullopt;
}

std::optional<std::string> canonical_json_strict(const Json& value) {
  std::string out;
  out.reserve(128);
  if (!write_canonical(value, true, out)) return std::nullopt;
  return out;
}

std::string canonical_json(const Json& value) {
  std::string out;
  out.reserve(128);
  write_canonical(value, false, out);
  return out;
}

Json canonicalize_json(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    auto* members = out.get_ptr<Json::object_t*>();
    for (const auto& [k, child] : sorted_members(value))
      members->emplace_back(std::string(k), canonicalize_json(*child));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& child : value) out.push_back(canonicalize_json(child));
    return out;
  }
  return value;
}

}  // namespace zarim
