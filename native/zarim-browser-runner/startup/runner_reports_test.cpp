/*
 * Compares the report builders' text byte for byte with literals, so member order, the lack of
 * spaces and null against a quoted value are all fixed. Probe facts go in as aggregates in field
 * order: signed runner, launcher, WebKit version. The first probe test passes everything; the next
 * two each withhold one fact and show which members fall with it. Only the functions that return a
 * string are called, so no test prints or ends the process.
 */
#include "native/zarim-browser-runner/startup/runner_reports.h"

#include <gtest/gtest.h>

namespace zarim::browser_runner {
namespace {

using browser_link::BrowserErrorCode;

// The WebView2 and Windows members stay null or false even here, so they don't hold back
// readiness; the gate count is 12.
TEST(RunnerReports, ProbeWithEveryGatePassing) {
  EXPECT_EQ(probe_report_line({true, true, "2.50.6"}),
            R"({"schema_version":1,"executable_role":"browser_runner","capability_advertised":true,)"
            R"("accepts_sessions":true,"webview2_version":null,"wkwebview_version":"2.50.6",)"
            R"("status_code":"BROWSER_READY","protocol_version":2,"release_approved":true,)"
            R"("signed_publisher_verified":true,"sandbox_capability_ready":true,"browser_runtime_available":true,)"
            R"("webview2_available":false,"wkwebview_available":true,"authenticated_pipe_ready":true,)"
            R"("session_authority_ready":true,"navigation_policy_ready":true,"process_supervision_ready":true,)"
            R"("webview_host_ready":true,"network_escape_matrix_ready":true,"image_accounting_ready":true,)"
            R"("platform_acceptance_ready":true,"clean_windows_acceptance_ready":false,)"
            R"("clean_macos_acceptance_ready":true,"executable_gate_count":12})");
}

// Members that don't depend on the launcher, such as the publisher and runtime ones, stay true.
// The count still drops to 0 rather than to the number that pass.
TEST(RunnerReports, ProbeWithTheLauncherCheckFailing) {
  EXPECT_EQ(probe_report_line({true, false, "2.50.6"}),
            R"({"schema_version":1,"executable_role":"browser_runner","capability_advertised":false,)"
            R"("accepts_sessions":false,"webview2_version":null,"wkwebview_version":"2.50.6",)"
            R"("status_code":"BROWSER_RELEASE_GATE_CLOSED","protocol_version":2,"release_approved":true,)"
            R"("signed_publisher_verified":true,"sandbox_capability_ready":false,"browser_runtime_available":true,)"
            R"("webview2_available":false,"wkwebview_available":true,"authenticated_pipe_ready":true,)"
            R"("session_authority_ready":true,"navigation_policy_ready":true,"process_supervision_ready":false,)"
            R"("webview_host_ready":false,"network_escape_matrix_ready":false,"image_accounting_ready":false,)"
            R"("platform_acceptance_ready":false,"clean_windows_acceptance_ready":false,)"
            R"("clean_macos_acceptance_ready":false,"executable_gate_count":0})");
}

TEST(RunnerReports, ProbeWithoutWebKit) {
  // A missing version must come out as a bare null, not as an empty string.
  const auto line = probe_report_line({true, true, std::nullopt});
  EXPECT_NE(line.find(R"("wkwebview_version":null,"status_code":"BROWSER_RELEASE_GATE_CLOSED")"), std::string::npos);
  EXPECT_NE(line.find(R"("sandbox_capability_ready":true,"browser_runtime_available":false)"), std::string::npos);
  // The closing brace in the pattern shows that the count is the last member.
  EXPECT_NE(line.find(R"("executable_gate_count":0})"), std::string::npos);
}

TEST(RunnerReports, ExitReports) {
  // Neither string holds a line feed, since print_json_line adds it.
  EXPECT_EQ(exit_report_line(BrowserErrorCode::kAuthenticationFailed),
            R"({"error_code":"BROWSER_AUTHENTICATION_FAILED","release_capability_advertised":false,"schema_version":1})");
  EXPECT_EQ(mode_mismatch_report_line(), R"({"error_code":"BROWSER_RELEASE_GATE_CLOSED","schema_version":1})");
}

}  // namespace
}  // namespace zarim::browser_runner
