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

// Appends `text` (valid UTF-8, checked by the caller) as the inside of a JSON
// string, with the minimal escapes every writer of ours uses: \" \\ \b \t \n
// \f \r, other C0 controls as \u00xx in lower case, everything else as is.
// `append` takes a std::string_view; runs without escapes are passed whole.
template <class Append>
void append_json_string_body(std::string_view text, Append&& append) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet passed on
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': append(std::string_view("\\\"")); break;
      case '\\': append(std::string_view("\\\\")); break;
      case 0x08: append(std::string_view("\\b")); break;
      case 0x09: append(std::string_view("\\t")); break;
      case 0x0A: append(std::string_view("\\n")); break;
      case 0x0C: append(std::string_view("\\f")); break;
      case 0x0D: append(std::string_view("\\r")); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        append(std::string_view(escaped, sizeof escaped));
      }
    }
  }
  append(text.substr(run));
}

// Canonical JSON: the input of every digest, HMAC and signature over
// structured data, so its bytes are a stored and exchanged format:
// - object members sorted by key as unsigned byte strings (a prefix first),
//   the sort stable; arrays in order; no whitespace anywhere;
// - integers in plain decimal over the full signed and unsigned 64-bit ranges;
//   a double in its shortest round-trip form, a whole value keeping ".0",
//   large or small magnitudes with a bare lowercase exponent ("1e21", "1e-7");
// - strings: \" and \\, \b \t \n \f \r for those five controls, every other
//   character below U+0020 as \u00xx (lowercase), everything else (solidus,
//   U+007F, non-ASCII) as raw UTF-8.
// nullopt when the value has no canonical form: a string or key that is not
// valid UTF-8, a non-finite double, or a binary value.
std::optional<std::string> canonical_json_strict(const Json& value);

// The same bytes for values that have them; a value without a canonical form
// is written with invalid UTF-8 replaced by U+FFFD and non-finite numbers as
// null, so this never fails. Digests over outside data use the strict form.
std::string canonical_json(const Json& value);

// The value with every object's members reordered as canonical JSON orders
// them (arrays and scalars unchanged).
Json canonicalize_json(const Json& value);

}  // namespace zarim
