/*
 * Builds the runner's one-line JSON reports and, for the two exit functions, prints one and ends
 * the process. The builders only return text, so a report can be examined without output or exit.
 * They all pass through one serialiser, which falls back to a fixed line, so the reader gets JSON
 * even when serialising fails.
 */
#include "native/zarim-browser-runner/startup/runner_reports.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace zarim::browser_runner {
namespace {

constexpr const char* kSerializationFailedLine = R"({"schema_version":1,"error_code":"SERIALIZE_FAILED"})";

// Compact text of the value, or the serialisation-failure line.
std::string serialise(const nlohmann::ordered_json& value) {
  // dump throws on a string that isn't valid UTF-8, and allocation can fail too; both end in the
  // literal line, which needs no serialising.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return kSerializationFailedLine;
  } catch (const std::bad_alloc&) {
    return kSerializationFailedLine;
  }
}

}  // namespace

// The signature and launcher facts count only together, while the runtime is reported separately.
// With a valid signature, no launcher and a WebKit version present, gates and ready are false, the
// runtime fields stay true, the status is BROWSER_RELEASE_GATE_CLOSED and the gate count is 0.
std::string probe_report_line(const GateFacts& facts) {
  const bool runtime = facts.webkit_version.has_value();
  const bool gates = facts.signed_runner && facts.launcher;
  const bool ready = gates && runtime;
  // The ordered type writes keys in insertion order, so moving an assignment changes the output
  // text.
  nlohmann::ordered_json report;
  report["schema_version"] = 1;
  report["executable_role"] = "browser_runner";
  report["capability_advertised"] = ready;
  report["accepts_sessions"] = ready;
  report["webview2_version"] = nullptr;
  // Naming the JSON type gives both arms of the conditional one type, so a missing version becomes
  // JSON null.
  report["wkwebview_version"] = runtime ? nlohmann::ordered_json(*facts.webkit_version) : nullptr;
  report["status_code"] = ready ? "BROWSER_READY" : "BROWSER_RELEASE_GATE_CLOSED";
  report["protocol_version"] = 2;
  report["release_approved"] = true;
  report["signed_publisher_verified"] = facts.signed_runner;
  report["sandbox_capability_ready"] = gates;
  report["browser_runtime_available"] = runtime;
  report["webview2_available"] = false;
  report["wkwebview_available"] = runtime;
  report["authenticated_pipe_ready"] = true;
  report["session_authority_ready"] = true;
  report["navigation_policy_ready"] = true;
  report["process_supervision_ready"] = gates;
  report["webview_host_ready"] = gates;
  report["network_escape_matrix_ready"] = gates;
  report["image_accounting_ready"] = gates;
  report["platform_acceptance_ready"] = gates;
  report["clean_windows_acceptance_ready"] = false;
  report["clean_macos_acceptance_ready"] = gates;
  // All or nothing: a partly ready runner reports 0, not the number of gates that passed.
  report["executable_gate_count"] = ready ? 12 : 0;
  return serialise(report);
}

std::string exit_report_line(browser_link::BrowserErrorCode code) {
  nlohmann::ordered_json report;
  report["error_code"] = std::string(browser_link::browser_error_name(code));
  report["release_capability_advertised"] = false;
  report["schema_version"] = 1;
  return serialise(report);
}

std::string mode_mismatch_report_line() {
  nlohmann::ordered_json report;
  report["error_code"] = std::string(browser_link::browser_error_name(browser_link::BrowserErrorCode::kReleaseGateClosed));
  report["schema_version"] = 1;
  return serialise(report);
}

void print_json_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void exit_after_report(browser_link::BrowserErrorCode code) {
  print_json_line(exit_report_line(code));
  // Standard output is the caller's to read, standard error the application's
  // log: the code goes to both.
  const std::string name(browser_link::browser_error_name(code));
  // The %s needs a terminated string, which the std::string copy guarantees.
  std::fprintf(stderr, "zarim-browser-runner: ending with %s\n", name.c_str());
  // std::exit flushes stdio, so the report reaches a piped stdout, but the callers' local objects
  // are not destroyed.
  std::exit(kExitReportStatus);
}

void exit_after_mode_mismatch() {
  print_json_line(mode_mismatch_report_line());
  // The status is the same as for an ordinary exit report, so a reader must tell the two apart by
  // the JSON. Nothing goes to standard error here.
  std::exit(kExitReportStatus);
}

}  // namespace zarim::browser_runner
