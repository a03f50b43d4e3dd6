#pragma once
// The seven browser tools and their argument records. Arguments arrive as any
// JSON value: an object with exactly the record's snake_case members, each
// once, or an array of them in declared order. Every decoding failure is
// "browser_arguments_invalid"; the decoder's own wording is not passed on.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"

namespace zarim {

inline constexpr std::string_view kBrowserStartTool = "browser_start";
inline constexpr std::string_view kBrowserStatusTool = "browser_status";
inline constexpr std::string_view kBrowserSnapshotTool = "browser_snapshot";
inline constexpr std::string_view kBrowserScreenshotTool = "browser_screenshot";
inline constexpr std::string_view kBrowserClickTool = "browser_click";
inline constexpr std::string_view kBrowserFillTool = "browser_fill";
inline constexpr std::string_view kBrowserStopTool = "browser_stop";

// Exact bytes against the seven names.
bool is_browser_tool_name(std::string_view tool_name);
// Start, click, fill and stop: the tools bound to an approval preview.
bool is_browser_mutation(std::string_view tool_name);

struct BrowserStartArguments {
  std::string origin;
  std::string managed_run_id;
  std::uint16_t viewport_width = 0;   // tool bounds are checked by the preview
  std::uint16_t viewport_height = 0;
};

struct BrowserSessionArguments {
  std::string session_id;
};

struct BrowserInteractionArguments {
  std::string session_id;
  std::string snapshot_id;
  std::string node_id;
};

struct BrowserFillArguments {
  std::string session_id;
  std::string snapshot_id;
  std::string node_id;
  std::string value;
};

Result<BrowserStartArguments> parse_start_arguments(const Json& arguments);
Result<BrowserSessionArguments> parse_session_arguments(const Json& arguments);
Result<BrowserInteractionArguments> parse_interaction_arguments(const Json& arguments);
Result<BrowserFillArguments> parse_fill_arguments(const Json& arguments);

// Every byte an ASCII letter or digit or one of "_", ".", ":", "-"; the empty
// text passes (lengths are checked where they matter).
bool check_id_chars(std::string_view text);

// Lengths and characters of the ids the tools accept before looking anything
// up: a managed run id of 8..128 and a session id of 16..128 bytes.
bool is_tool_run_id(std::string_view text);
bool is_tool_session_id(std::string_view text);
// The start tool's viewport: 640..1600 by 480..1200, both inclusive.
bool is_tool_viewport(std::uint16_t width, std::uint16_t height);

}  // namespace zarim
