#pragma once
// JSON values of replies and requests. Replies keep the member order they were
// written in (the order is part of the contract), so the value type is
// nlohmann's ordered_json throughout.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarim {

using Json = nlohmann::ordered_json;

// Compact text of a value; invalid UTF-8 inside strings is replaced rather
// than thrown on, so serialisation never fails.
std::string json_dump(const Json& value);

// Outside JSON is never nested deeper than this many arrays and objects.
inline constexpr std::size_t kJsonMaxDepth = 128;

// One step from a value to a child: an object member (its key and its
// position among the object's members, duplicates counted) or an array element.
struct JsonStep {
  bool member = false;
  std::string key;
  std::size_t index = 0;
};

struct JsonParseFailure {
  // The deserializer's wording with the position, e.g. "trailing characters
  // at line 1 column 3", "recursion limit exceeded at line 1 column 129".
  std::string reason;
  // Set when the text is well-formed and its only fault is nesting beyond
  // the bound: the value with every too-deep array or object left out as
  // null (never built), and the path to the first of them. Envelope readers
  // use it to answer as they would at shallow depth.
  struct TooDeep {
    Json pruned;
    std::vector<JsonStep> path;
  };
  std::optional<TooDeep> too_deep;
};

// Parses one JSON text: the whole input, a NUL byte included, must be exactly
// one value with only whitespace around it. Arrays and objects nested deeper
// than `max_depth` fail the parse; nothing beyond the bound is built.
// Duplicate object members are all kept, in order (the strict request decoder
// refuses them where a record says so); find() and operator[] see the first
// one. Returns nullopt with a reason on any fault.
std::optional<Json> json_parse_keeping_duplicates(std::string_view text,
                                                  JsonParseFailure* failure = nullptr,
                                                  std::size_t max_depth = kJsonMaxDepth);

// Canonical JSON: object keys sorted ascending (by bytes) at every level, arrays
// in order, compact. The input of every digest and signature over structured data.
std::string canonical_json(const Json& value);

}  // namespace zarim
