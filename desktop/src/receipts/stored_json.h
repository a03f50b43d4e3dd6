#pragma once
// The reading rules of the store's JSON records: one JSON value per stored
// text (whitespace around it allowed, nothing after it, nesting bounded by the
// shared reader), every record an object with no member named twice, optional
// members absent or null, integers of exact kinds. Reading establishes shape
// only; the callers check meaning.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"

namespace zarim {

// One stored JSON text, through the shared reader of outside JSON; nullopt
// when it is not exactly one well-formed value within the nesting bound.
std::optional<Json> parse_stored_json(std::string_view text);

// Reads the members of one record object. Every accessor returns a default
// value and marks the reader failed when the member is missing (required
// accessors) or of another kind; ok() tells whether everything read so far
// was well-formed. A reader over a value that is not an object, that repeats
// a member, or (with kRefuse) has a member outside `known`, starts failed.
class RecordReader {
 public:
  enum class Unknown { kRefuse, kIgnore };

  RecordReader(const Json& value, std::initializer_list<std::string_view> known, Unknown unknown);

  bool ok() const { return ok_; }

  std::string text(std::string_view name);
  std::optional<std::string> optional_text(std::string_view name);
  bool boolean(std::string_view name);
  std::uint64_t u64(std::string_view name);
  std::optional<std::uint64_t> optional_u64(std::string_view name);
  std::uint32_t u32(std::string_view name);
  std::optional<std::int32_t> optional_i32(std::string_view name);
  // The member's value (any kind); nullptr when absent or null.
  const Json* optional_value(std::string_view name);
  // Required member that must be an object / array; an empty value on failure.
  const Json& object(std::string_view name);
  const Json& array(std::string_view name);

 private:
  const Json* find(std::string_view name);
  const Json* need(std::string_view name);

  const Json& value_;
  bool ok_ = true;
};

// Whether every member name of an object occurs once.
bool has_unique_members(const Json& object);

// Integer kinds of the stored records, nullopt for another kind or range.
std::optional<std::uint64_t> json_u64(const Json& v);
std::optional<std::int64_t> json_i64(const Json& v);

}  // namespace zarim
