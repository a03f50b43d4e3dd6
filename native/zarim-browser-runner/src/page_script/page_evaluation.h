#pragma once
// Running one of the host's scripts in the page's main frame and waiting for
// its completion value, pumping the main loop meanwhile. The page is hostile:
// a value it shaped so that it has no JSON form, a script that throws, and a
// page that never answers each fail only the one operation.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "native/browser_link/contract_records.h"

namespace zarim::runner {

using browser_link::BrowserErrorCode;

inline constexpr std::chrono::milliseconds kScriptResultWait{15000};
inline constexpr std::size_t kLargestScriptResult = 2097152;

// The completion value as JSON text (a bare string, number, boolean or null
// included); the empty text when the script threw or its value cannot be
// converted. kHostIoFailed without a view, or when nothing arrives within
// `wait` (the evaluation is then cancelled). Main thread only.
std::variant<std::string, BrowserErrorCode> evaluate_page_script(WebKitWebView* view, std::string_view script,
                                                                 std::chrono::milliseconds wait = kScriptResultWait);

// evaluate_page_script, then the bound every caller puts on the text: 1 to
// 2,097,152 bytes, else kFrameTooLarge (so a script that threw gives that
// code too).
std::variant<std::string, BrowserErrorCode> evaluate_page_script_bounded(
    WebKitWebView* view, std::string_view script, std::chrono::milliseconds wait = kScriptResultWait);

}  // namespace zarim::runner
