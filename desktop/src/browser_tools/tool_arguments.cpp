/*
 * Turns the JSON arguments of the browser tools into typed records and holds the rules for tool
 * names, ids and viewports. Each parser reads all its members through a decoder and checks for
 * failure once at the end, so no partly filled record gets out. Parsing checks shape and number
 * range only; the id and viewport rules are separate functions that the caller must apply.
 */
#include "desktop/src/browser_tools/tool_arguments.h"

#include <algorithm>
#include <array>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/browser_tools/browser_tool_errors.h"

namespace zarim {

namespace {

// The size must match the list: with fewer names the spare entries would be empty views, and an
// empty tool name would then be accepted.
constexpr std::array<std::string_view, 7> kToolNames = {
    kBrowserStartTool, kBrowserStatusTool, kBrowserSnapshotTool, kBrowserScreenshotTool,
    kBrowserClickTool, kBrowserFillTool,   kBrowserStopTool,
};

template <class T>
Result<T> decoded(const RecordDecoder& d, T value) {
  // The decoder is asked only after the reads, so one check covers a failure in any of them.
  if (d.failed()) return browser_arguments_invalid_error();
  return value;
}

}  // namespace

bool is_browser_tool_name(std::string_view tool_name) {
  return std::find(kToolNames.begin(), kToolNames.end(), tool_name) != kToolNames.end();
}

bool is_browser_mutation(std::string_view tool_name) {
  // An unknown name also gives false, so false alone does not show that a tool is read-only;
  // is_browser_tool_name settles whether it exists.
  return tool_name == kBrowserStartTool || tool_name == kBrowserClickTool || tool_name == kBrowserFillTool ||
         tool_name == kBrowserStopTool;
}

Result<BrowserStartArguments> parse_start_arguments(const Json& arguments) {
  // The order of this list is the order of the array form, so moving a name changes what arrays
  // mean.
  RecordDecoder d(arguments, "BrowserStartArguments", {"origin", "managed_run_id", "viewport_width", "viewport_height"});
  BrowserStartArguments a;
  a.origin = d.required_string("origin");
  a.managed_run_id = d.required_string("managed_run_id");
  // The 16-bit type sets the range here: 65535 decodes and 65536 fails, while 100 decodes and is
  // refused only by is_tool_viewport.
  a.viewport_width = d.required_uint<std::uint16_t>("viewport_width");
  a.viewport_height = d.required_uint<std::uint16_t>("viewport_height");
  return decoded(d, std::move(a));
}

Result<BrowserSessionArguments> parse_session_arguments(const Json& arguments) {
  RecordDecoder d(arguments, "BrowserSessionArguments", {"session_id"});
  BrowserSessionArguments a;
  a.session_id = d.required_string("session_id");
  return decoded(d, std::move(a));
}

Result<BrowserInteractionArguments> parse_interaction_arguments(const Json& arguments) {
  RecordDecoder d(arguments, "BrowserInteractionArguments", {"session_id", "snapshot_id", "node_id"});
  BrowserInteractionArguments a;
  a.session_id = d.required_string("session_id");
  a.snapshot_id = d.required_string("snapshot_id");
  a.node_id = d.required_string("node_id");
  return decoded(d, std::move(a));
}

Result<BrowserFillArguments> parse_fill_arguments(const Json& arguments) {
  RecordDecoder d(arguments, "BrowserFillArguments", {"session_id", "snapshot_id", "node_id", "value"});
  BrowserFillArguments a;
  a.session_id = d.required_string("session_id");
  a.snapshot_id = d.required_string("snapshot_id");
  a.node_id = d.required_string("node_id");
  a.value = d.required_string("value");
  return decoded(d, std::move(a));
}

bool check_id_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Explicit ASCII ranges do not depend on the locale, and the bytes of a multi-byte UTF-8
    // character fall outside them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  });
}

bool is_tool_run_id(std::string_view text) {
  return text.size() >= 8 && text.size() <= 128 && check_id_chars(text);
}

bool is_tool_session_id(std::string_view text) {
  // The minimum is longer than for a run id: "run-00000001" has 12 bytes, so it passes as a run id
  // but not as a session id.
  return text.size() >= 16 && text.size() <= 128 && check_id_chars(text);
}

bool is_tool_viewport(std::uint16_t width, std::uint16_t height) {
  return width >= 640 && width <= 1600 && height >= 480 && height <= 1200;
}

}  // namespace zarim
