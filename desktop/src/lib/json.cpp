#include "desktop/src/lib/json.h"

#include "desktop/src/lib/unicode.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zarim {

std::string json_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// SAX handler that builds an ordered_json and appends duplicate members
// instead of overwriting the first.
class DuplicateKeepingBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DuplicateKeepingBuilder(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { stack_.pop_back(); return true; }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { stack_.pop_back(); return true; }

  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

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
    members->emplace_back(std::move(pending_key_), std::move(v));
    return &members->back().second;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::string error_;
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
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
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

std::optional<Json> json_parse_keeping_duplicates(std::string_view text, JsonParseFailure* failure) {
  Json root;
  DuplicateKeepingBuilder builder(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  if (!ok) {
    if (failure) failure->reason = builder.error();
    return std::nullopt;
  }
  return root;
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
