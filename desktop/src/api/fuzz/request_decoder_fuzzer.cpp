// libFuzzer target: reading a call's arguments and decoding a request record
// from them. The first byte holds the decode policy (high three bits) and the
// length of the command name (low five); the name follows, then the JSON text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/json.h"

namespace {

// Aborts instead of using assert, so the check also holds in builds with NDEBUG and libFuzzer
// reports the input as a crash.
void require(bool holds) {
  if (!holds) std::abort();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Every step of the path exists in the pruned value, and leads to null.
void check_path(const zarim::Json& root, const std::vector<zarim::JsonStep>& path) {
  const zarim::Json* at = &root;
  for (const zarim::JsonStep& step : path) {
    if (step.member) {
      require(at->is_object());
      // Members are reached by index rather than by key because duplicates are kept: in
      // {"a":1,"a":[]} only the index tells the two apart. The key is then compared as a
      // cross-check.
      const auto& members = *at->get_ptr<const zarim::Json::object_t*>();
      require(step.index < members.size());
      auto it = members.begin() + static_cast<std::ptrdiff_t>(step.index);
      require(it->first == step.key);
      at = &it->second;
    } else {
      require(at->is_array() && step.index < at->size());
      at = &(*at)[step.index];
    }
  }
  // The cut-off value is replaced by null, and it sits exactly at the depth bound, one step per
  // level.
  require(at->is_null());
  require(path.size() == zarim::kJsonMaxDepth);
}

// Reads some fields through several types on one decoder, so reads after a failure are exercised
// too. With "flags" set to true, optional_bool succeeds and optional_string_array then fails; the
// remaining read must do nothing.
void decode_all(const zarim::Json& value, zarim::DecodePolicy policy, std::string_view command) {
  zarim::RecordDecoder d(value, "FuzzRequest", {"workspaceId", "path", "limit", "flags", "extra"}, policy);
  (void)d.required_string("workspaceId");
  (void)d.optional_string("path");
  (void)d.optional_uint<std::uint32_t>("limit");
  (void)d.optional_i64("limit");
  (void)d.optional_f64("limit");
  (void)d.optional_bool("flags");
  (void)d.optional_string_array("flags");
  (void)d.optional_value("extra");
  auto failure = d.finish();
  // Both ways of asking for failure have to agree.
  require(failure.has_value() == d.failed());
  if (failure) {
    require(!failure->empty());
    // The command is raw input and need not be valid UTF-8, so dumping the text also tests how
    // json_dump copes with such bytes.
    std::string text = zarim::invalid_request_text(command, *failure);
    require(starts_with(text, "invalid args `request` for command `"));
    (void)zarim::json_dump(zarim::Json(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // A first byte of 0x65, for example, means a five-byte name with unknown and duplicate members
  // refused and the array form not accepted.
  const std::size_t name_size = data[0] & 0x1f;
  // Without this check the length of the JSON text, size - 1 - name_size, would wrap around to a
  // huge value.
  if (size < 1 + name_size) return 0;
  zarim::DecodePolicy policy{.refuse_unknown = (data[0] & 0x20) != 0,
                             .refuse_duplicates = (data[0] & 0x40) != 0,
                             .accept_array_form = (data[0] & 0x80) != 0};
  const std::string_view command(reinterpret_cast<const char*>(data + 1), name_size);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + name_size), size - 1 - name_size);

  zarim::JsonParseFailure failure;
  std::optional<zarim::Json> args = zarim::json_parse_keeping_duplicates(text, &failure);
  if (!args) {
    require(!failure.reason.empty());
    // An ordinary syntax error leaves nothing to decode, whereas input that is too deep leaves a
    // pruned value that goes on to the decoder.
    if (!failure.too_deep) return 0;
    require(starts_with(failure.reason, "recursion limit exceeded at line "));
    check_path(failure.too_deep->pruned, failure.too_deep->path);
    std::span<const zarim::JsonStep> path = failure.too_deep->path;
    std::string refusal = path.empty() ? std::string()
                                       : zarim::too_deep_args_text(command, failure.too_deep->pruned,
                                                                   path, failure.reason);
    require(path.empty() || starts_with(refusal, "invalid args "));
    // Must come after the path check and the refusal text, since both read the pruned value that
    // is moved away here.
    args = std::move(failure.too_deep->pruned);
  } else {
    // What was read writes back to a text that reads the same.
    auto again = zarim::json_parse_keeping_duplicates(zarim::json_dump(*args));
    require(again && *again == *args);
  }
  if (args->is_object()) {
    if (auto request = args->find("request"); request != args->end()) decode_all(*request, policy, command);
  }
  // Decoding the whole arguments as a record too lets top-level arrays and scalars reach the
  // decoder without a "request" wrapper.
  decode_all(*args, policy, command);
  return 0;
}
