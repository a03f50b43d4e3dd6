/*
 * Reads a record's fields out of a JSON value and words the reason when that fails. The
 * constructor checks the shape and the policies and indexes the known members; the typed readers
 * then look fields up in that index. The first failure sticks and turns later typed reads into
 * no-ops that return defaults, so a caller can read all its fields and check finish() once at the
 * end. The free functions at the bottom wrap a reason into the rejection text for a command.
 */
#include "desktop/src/api/request_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace zarim {

namespace {

// Tries rising precision until the text parses back to the same double: 1.5 gives "2" with one
// digit, which differs, then "1.5" with two. NaN never compares equal, so it keeps the text
// written before the loop.
std::string format_float(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  std::string s(buf);
  // Shortest form that reads back the same.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) {
      s = buf;
      break;
    }
  }
  // A whole number such as 1.0 prints as "1" and gets ".0" so that it does not read as an integer.
  // The "n" in the set leaves "inf" and "nan" alone, and "e" does so for exponents.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Going through the JSON writer escapes quotes and control characters inside the string.
std::string json_quoted(std::string_view s) { return json_dump(Json(std::string(s))); }

}  // namespace

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // The two integer kinds are read at their own type, because an unsigned value above the int64
    // maximum would come out negative if read as signed.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + json_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Keeps pointers into value and views of the field names, so both must outlive the decoder. A
// refusal here returns at the first offending member, which means that member order decides which
// problem is reported.
RecordDecoder::RecordDecoder(const Json& value, std::string_view record_name,
                             std::vector<std::string_view> fields, DecodePolicy policy)
    : record_name_(record_name), fields_(std::move(fields)) {
  if (value.is_object()) {
    std::set<std::string_view> seen;
    for (const auto& [key, member] : *value.get_ptr<const Json::object_t*>()) {
      bool known = false;
      for (auto f : fields_) known = known || f == key;
      if (!known) {
        if (policy.refuse_unknown) {
          std::string msg = "unknown field `" + key + "`, ";
          if (fields_.empty()) {
            msg += "there are no fields";
          } else if (fields_.size() == 1) {
            msg += "expected `" + std::string(fields_[0]) + "`";
          } else {
            msg += "expected one of ";
            for (size_t i = 0; i < fields_.size(); ++i) {
              if (i) msg += ", ";
              msg += "`" + std::string(fields_[i]) + "`";
            }
          }
          fail(std::move(msg));
          return;
        }
        // Ignored members skip the duplicate check below, so repeating an unknown key is not an
        // error under a policy that ignores unknown ones.
        continue;
      }
      if (!seen.insert(key).second) {
        if (policy.refuse_duplicates) {
          fail("duplicate field `" + key + "`");
          return;
        }
        continue;  // the first occurrence wins
      }
      members_.emplace_back(key, &member);
    }
  } else if (value.is_array() && policy.accept_array_form) {
    // Only too many elements are refused. A shorter array leaves the trailing fields absent, so
    // optional ones read as nullopt and required ones fail later as missing.
    if (value.size() > fields_.size()) {
      fail("invalid length " + std::to_string(value.size()) + ", expected struct " + record_name_ +
           " with " + std::to_string(fields_.size()) +
           (fields_.size() == 1 ? " element" : " elements"));
      return;
    }
    for (size_t i = 0; i < value.size(); ++i) members_.emplace_back(std::string(fields_[i]), &value[i]);
  } else {
    fail("invalid type: " + describe_unexpected(value) + ", expected struct " + record_name_);
  }
}

// Keeps only the first reason, so the message names the original problem and not a consequence of
// it.
void RecordDecoder::fail(std::string reason) {
  if (failed_) return;
  failed_ = true;
  reason_ = std::move(reason);
}

std::optional<std::string> RecordDecoder::finish() const {
  if (failed_) return reason_;
  return std::nullopt;
}

const Json* RecordDecoder::get(std::string_view field) const {
  for (const auto& [k, v] : members_)
    if (k == field) return v;
  return nullptr;
}

// Returns nullptr both for an absent member and after any earlier failure, so readers answer
// either case with their default. A member that is present but null comes back as a non-null
// pointer, which is why a required field set to null fails on its type rather than as missing.
const Json* RecordDecoder::member_or_missing(std::string_view field, bool required) {
  if (failed_) return nullptr;
  const Json* v = get(field);
  if (v == nullptr && required) fail("missing field `" + std::string(field) + "`");
  return v;
}

// The empty string returned on failure looks like a real empty value; only failed() or finish()
// tells them apart.
std::string RecordDecoder::required_string(std::string_view field) {
  const Json* v = member_or_missing(field, true);
  if (!v) return {};
  if (!v->is_string()) {
    fail("invalid type: " + describe_unexpected(*v) + ", expected a string");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> RecordDecoder::optional_string(std::string_view field) {
  const Json* v = member_or_missing(field, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail("invalid type: " + describe_unexpected(*v) + ", expected a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool RecordDecoder::required_bool(std::string_view field) {
  const Json* v = member_or_missing(field, true);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail("invalid type: " + describe_unexpected(*v) + ", expected a boolean");
    return false;
  }
  return v->get<bool>();
}

std::optional<bool> RecordDecoder::optional_bool(std::string_view field) {
  const Json* v = member_or_missing(field, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    fail("invalid type: " + describe_unexpected(*v) + ", expected a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

// Shared by all unsigned widths, with max and type_name supplied by the templates. For u32,
// 4294967296 and -1 are an "invalid value", while 1.5 and "7" are an "invalid type". A null counts
// as absent only when the field is optional.
std::optional<std::uint64_t> RecordDecoder::read_uint(std::string_view field, std::uint64_t max,
                                                      std::string_view type_name, bool required) {
  const Json* v = member_or_missing(field, required);
  if (!v || (!required && v->is_null())) return std::nullopt;
  // Must be tested first, because is_number_integer is also true for unsigned numbers and would
  // send valid values into the negative branch.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > max) {
      fail("invalid value: " + describe_unexpected(*v) + ", expected " + std::string(type_name));
      return std::nullopt;
    }
    return n;
  }
  if (v->is_number_integer()) {  // negative
    fail("invalid value: " + describe_unexpected(*v) + ", expected " + std::string(type_name));
    return std::nullopt;
  }
  fail("invalid type: " + describe_unexpected(*v) + ", expected " + std::string(type_name));
  return std::nullopt;
}

std::int64_t RecordDecoder::required_i64(std::string_view field) {
  const Json* v = member_or_missing(field, true);
  if (!v) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    // Compared as unsigned before the cast: 9223372036854775807 passes, while 9223372036854775808
    // would not fit and is refused.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
    fail("invalid value: " + describe_unexpected(*v) + ", expected i64");
    return 0;
  }
  fail("invalid type: " + describe_unexpected(*v) + ", expected i64");
  return 0;
}

// Once null and absence are ruled out, the required reader does the work. A value of the wrong
// type therefore yields an optional holding 0, with the failure recorded, rather than nullopt.
std::optional<std::int64_t> RecordDecoder::optional_i64(std::string_view field) {
  const Json* v = member_or_missing(field, false);
  if (!v || v->is_null()) return std::nullopt;
  return required_i64(field);
}

std::optional<double> RecordDecoder::optional_f64(std::string_view field) {
  const Json* v = member_or_missing(field, false);
  if (!v || v->is_null()) return std::nullopt;
  // Integers are accepted as well and converted, so 5 reads as 5.0; beyond 2^53 the conversion may
  // round.
  if (!v->is_number()) {
    fail("invalid type: " + describe_unexpected(*v) + ", expected f64");
    return std::nullopt;
  }
  return v->get<double>();
}

namespace {
// Stops at the first element that is not a string and describes that element, not the array:
// ["a",1] gives "invalid type: integer `1`, expected a string". The strings read before it stay in
// out.
bool read_string_array(const Json& v, std::vector<std::string>& out, std::string& reason) {
  if (!v.is_array()) {
    reason = "invalid type: " + describe_unexpected(v) + ", expected a sequence";
    return false;
  }
  for (const auto& e : v) {
    if (!e.is_string()) {
      reason = "invalid type: " + describe_unexpected(e) + ", expected a string";
      return false;
    }
    out.push_back(e.get<std::string>());
  }
  return true;
}
}  // namespace

std::vector<std::string> RecordDecoder::required_string_array(std::string_view field) {
  const Json* v = member_or_missing(field, true);
  std::vector<std::string> out;
  if (!v) return out;
  std::string reason;
  // After a failure the returned vector can still hold the strings before the bad element, so it
  // means nothing until finish() has been checked. The optional variant drops them.
  if (!read_string_array(*v, out, reason)) fail(std::move(reason));
  return out;
}

std::optional<std::vector<std::string>> RecordDecoder::optional_string_array(std::string_view field) {
  const Json* v = member_or_missing(field, false);
  if (!v || v->is_null()) return std::nullopt;
  std::vector<std::string> out;
  std::string reason;
  if (!read_string_array(*v, out, reason)) {
    fail(std::move(reason));
    return std::nullopt;
  }
  return out;
}

// An explicit null is a present value here and passes. A missing field returns the same null but
// records a failure.
Json RecordDecoder::required_value(std::string_view field) {
  const Json* v = member_or_missing(field, true);
  return v ? *v : Json();
}

std::optional<Json> RecordDecoder::optional_value(std::string_view field) {
  const Json* v = member_or_missing(field, false);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

std::string invalid_request_text(std::string_view command, std::string_view reason) {
  std::string s = "invalid args `request` for command `";
  s += command;
  s += "`: ";
  s += reason;
  return s;
}

// The command name appears twice, once in the wrapper and once in the reason.
std::string missing_request_text(std::string_view command) {
  std::string reason = "command ";
  reason += command;
  reason += " missing required key request";
  return invalid_request_text(command, reason);
}

std::string too_deep_args_text(std::string_view command, const Json& args, std::span<const JsonStep> path,
                               std::string_view reason) {
  if (!path.empty() && path.front().member && path.front().key == "request" && args.is_object()) {
    const auto& members = *args.get_ptr<const Json::object_t*>();
    // The key alone is not enough, since duplicates are kept. In {"request":{},"request":[...]}
    // with the deep nesting in the second member, the path has index 1 but the first "request" is
    // at 0, so the general text is used.
    auto first = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "request"; });
    if (static_cast<std::size_t>(first - members.begin()) == path.front().index) {
      return invalid_request_text(command, reason);
    }
  }
  std::string s = "invalid args for command `";
  s += command;
  s += "`: ";
  s += reason;
  return s;
}

}  // namespace zarim
