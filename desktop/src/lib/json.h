#pragma once
// JSON values of replies and requests. Replies keep the member order they were
// written in (the order is part of the contract), so the value type is
// nlohmann's ordered_json throughout.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zarim {

using Json = nlohmann::ordered_json;

// Compact text of a value; invalid UTF-8 inside strings is replaced rather
// than thrown on, so serialisation never fails.
std::string json_dump(const Json& value);

// Parses one JSON text. Duplicate object members are all kept, in order (the
// strict request decoder refuses them where a record says so); find() and
// operator[] see the first one. Returns nullopt with a reason on a syntax error.
struct JsonParseFailure {
  std::string reason;
};
std::optional<Json> json_parse_keeping_duplicates(std::string_view text,
                                                  JsonParseFailure* failure = nullptr);

// Canonical JSON: object keys sorted ascending (by bytes) at every level, arrays
// in order, compact. The input of every digest and signature over structured data.
std::string canonical_json(const Json& value);

}  // namespace zarim
