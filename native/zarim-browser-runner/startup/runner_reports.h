#pragma once
// The runner's three outputs, each one JSON line on standard output: the
// probe report, the exit report (status 78) and, for a command line that
// matches neither mode, the short exit report.

#include <optional>
#include <string>

#include "native/browser_link/contract_records.h"

namespace zarim::browser_runner {

inline constexpr int kExitReportStatus = 78;

struct GateFacts {
  bool signed_runner = false;
  bool launcher = false;
  std::optional<std::string> webkit_version;  // the runtime fact
};

// The 25 members, in their order.
std::string probe_report_line(const GateFacts& facts);
// {"error_code":...,"release_capability_advertised":false,"schema_version":1}
std::string exit_report_line(browser_link::BrowserErrorCode code);
// {"error_code":"BROWSER_RELEASE_GATE_CLOSED","schema_version":1}
std::string mode_mismatch_report_line();

// Writes the line and a line feed to standard output.
void print_json_line(const std::string& line);

// Prints the exit report (or the short form) and ends the process with status
// 78 after the normal exit clean-up, which flushes standard output.
[[noreturn]] void exit_after_report(browser_link::BrowserErrorCode code);
[[noreturn]] void exit_after_mode_mismatch();

}  // namespace zarim::browser_runner
