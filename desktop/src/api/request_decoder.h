#pragma once
// The strict decoder of request records. A failure is never an ApiError: the
// caller turns its reason into the shell's rejection text.
//
// Policies per record: unknown members refused or ignored; duplicate members
// refused (the default, as for every derived record) or the first one taken;
// the positional array form ([a, b, ...] in declaration order) accepted or not.
// Integers refuse negatives (for unsigned kinds), fractions and strings.
//
// Reasons follow the usual deserializer wording ("missing field `x`",
// "invalid type: string \"a\", expected u64", ...).

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/json.h"

namespace zarim {

struct DecodePolicy {
  bool refuse_unknown = true;
  bool refuse_duplicates = true;
  bool accept_array_form = true;
};

// Describes a JSON value as the deserializer's "unexpected" text:
// "string \"a\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe_unexpected(const Json& value);

class RecordDecoder {
 public:
  // `fields` in declaration order (used for the array form and for the
  // unknown-field message).
  RecordDecoder(const Json& value, std::string_view record_name, std::vector<std::string_view> fields,
                DecodePolicy policy = {});

  bool failed() const { return failed_; }
  const std::string& reason() const { return reason_; }
  // The first failure reason, or nullopt when every read so far succeeded.
  std::optional<std::string> finish() const;

  // The member's raw value; nullptr when absent.
  const Json* get(std::string_view field) const;

  std::string required_string(std::string_view field);
  std::optional<std::string> optional_string(std::string_view field);  // absent or null -> nullopt
  bool required_bool(std::string_view field);
  std::optional<bool> optional_bool(std::string_view field);

  template <class T>
  T required_uint(std::string_view field) {
    auto v = read_uint(field, std::numeric_limits<T>::max(), uint_name<T>(), true);
    return static_cast<T>(v.value_or(0));
  }
  template <class T>
  std::optional<T> optional_uint(std::string_view field) {
    auto v = read_uint(field, std::numeric_limits<T>::max(), uint_name<T>(), false);
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
  }
  std::int64_t required_i64(std::string_view field);
  std::optional<std::int64_t> optional_i64(std::string_view field);
  std::optional<double> optional_f64(std::string_view field);

  std::vector<std::string> required_string_array(std::string_view field);
  std::optional<std::vector<std::string>> optional_string_array(std::string_view field);

  // Any JSON value, required or optional (null counts as absent for optional).
  Json required_value(std::string_view field);
  std::optional<Json> optional_value(std::string_view field);

  // Records a failure from a nested decoder or a custom check.
  void fail(std::string reason);

 private:
  template <class T>
  static constexpr std::string_view uint_name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
  std::optional<std::uint64_t> read_uint(std::string_view field, std::uint64_t max,
                                         std::string_view type_name, bool required);
  const Json* member_or_missing(std::string_view field, bool required);

  std::string record_name_;
  std::vector<std::string_view> fields_;
  std::vector<std::pair<std::string, const Json*>> members_;
  bool failed_ = false;
  std::string reason_;
};

// `value` when every read of `d` succeeded; otherwise nullopt with the first
// failure in `reason`. The last line of a record decoder.
template <class T>
std::optional<T> finished(const RecordDecoder& d, T value, std::string& reason) {
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return value;
}

// The shell's rejection text for an undecodable "request".
std::string invalid_request_text(std::string_view command, std::string_view reason);
// The shell's rejection text for a missing "request".
std::string missing_request_text(std::string_view command);

// The shell's rejection of a call whose arguments were nested beyond the
// reading bound, so never built whole: the decoding rejection of "request"
// when the nesting lies inside the member a command decodes (the first
// "request"), else the rejection of arguments that cannot be decoded at all:
// "invalid args for command `<name>`: <reason>". `args` is the arguments as
// read, `path` leads from them to the too-deep value, `reason` is the reader's.
std::string too_deep_args_text(std::string_view command, const Json& args, std::span<const JsonStep> path,
                               std::string_view reason);

}  // namespace zarim
