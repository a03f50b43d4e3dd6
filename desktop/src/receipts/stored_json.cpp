/*
 * Reads members out of parsed JSON records and gathers problems into one flag. A RecordReader
 * checks the record's shape once when it is built; an accessor then looks up one member, and a
 * failure clears ok_, which nothing sets again. Callers can therefore read all members first and
 * test ok() once, but must not rely on the values before that, since a failed read yields a plain
 * default such as 0 or an empty text.
 */
#include "desktop/src/receipts/stored_json.h"

#include <limits>
#include <set>

namespace zarim {

namespace {
// Static, so that the reference object() returns on failure stays valid and a nested reader can be
// built over it.
const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}
const Json& empty_array() {
  static const Json kEmpty = Json::array();
  return kEmpty;
}
}  // namespace

// Repeated members survive this parse so that has_unique_members can see and refuse them; a parse
// that merged them would hide the repeat.
std::optional<Json> parse_stored_json(std::string_view text) {
  return json_parse_keeping_duplicates(text);
}

bool has_unique_members(const Json& object) {
  std::set<std::string_view> seen;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!seen.insert(it.key()).second) return false;
  return true;
}

std::optional<std::uint64_t> json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Covers a value held as a signed integer: 5 gives 5, -1 gives nullopt. A floating 1.0 is
  // neither kind and is refused.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 fits; one more would turn negative in the cast below, so it is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

RecordReader::RecordReader(const Json& value, std::initializer_list<std::string_view> known,
                           Unknown unknown)
    : value_(value) {
  // The object test must come first, as has_unique_members walks member names. The reader keeps a
  // reference to value, which must outlive it.
  if (!value.is_object() || !has_unique_members(value)) {
    ok_ = false;
    return;
  }
  if (unknown == Unknown::kRefuse) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool listed = false;
      for (auto name : known) listed = listed || name == it.key();
      if (!listed) {
        ok_ = false;
        return;
      }
    }
  }
}

const Json* RecordReader::find(std::string_view name) {
  if (!value_.is_object()) return nullptr;
  for (auto it = value_.begin(); it != value_.end(); ++it)
    if (it.key() == name) return it->is_null() ? nullptr : &*it;
  return nullptr;
}

// A null member fails here just like a missing one, because find returns nullptr for both.
const Json* RecordReader::need(std::string_view name) {
  const Json* v = find(name);
  if (!v) ok_ = false;
  return v;
}

std::string RecordReader::text(std::string_view name) {
  const Json* v = need(name);
  if (v && v->is_string()) return v->get<std::string>();
  ok_ = false;
  return {};
}

std::optional<std::string> RecordReader::optional_text(std::string_view name) {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  ok_ = false;
  return std::nullopt;
}

bool RecordReader::boolean(std::string_view name) {
  const Json* v = need(name);
  if (v && v->is_boolean()) return v->get<bool>();
  ok_ = false;
  return false;
}

std::uint64_t RecordReader::u64(std::string_view name) {
  const Json* v = need(name);
  if (v)
    if (auto n = json_u64(*v)) return *n;
  ok_ = false;
  return 0;
}

std::optional<std::uint64_t> RecordReader::optional_u64(std::string_view name) {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  if (auto n = json_u64(*v)) return n;
  ok_ = false;
  return std::nullopt;
}

std::uint32_t RecordReader::u32(std::string_view name) {
  const Json* v = need(name);
  // 4294967295 is the largest value taken; 4294967296 fails instead of wrapping to 0.
  if (v)
    if (auto n = json_u64(*v); n && *n <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(*n);
  ok_ = false;
  return 0;
}

std::optional<std::int32_t> RecordReader::optional_i32(std::string_view name) {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  if (auto n = json_i64(*v);
      n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(*n);
  ok_ = false;
  return std::nullopt;
}

// Leaves ok_ alone, so the caller must check the value's kind.
const Json* RecordReader::optional_value(std::string_view name) { return find(name); }

const Json& RecordReader::object(std::string_view name) {
  const Json* v = need(name);
  if (v && v->is_object()) return *v;
  ok_ = false;
  return empty_object();
}

const Json& RecordReader::array(std::string_view name) {
  const Json* v = need(name);
  if (v && v->is_array()) return *v;
  ok_ = false;
  return empty_array();
}

}  // namespace zarim
