#include "desktop/src/lib/json.h"

#include <algorithm>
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

void write_canonical(const Json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const Json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [k, child] : members) {
      if (!first) out.push_back(',');
      first = false;
      out += json_dump(Json(std::string(k)));
      out.push_back(':');
      write_canonical(*child, out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& child : v) {
      if (!first) out.push_back(',');
      first = false;
      write_canonical(child, out);
    }
    out.push_back(']');
  } else {
    out += json_dump(v);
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

std::string canonical_json(const Json& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

}  // namespace zarim
