#include "native/zarim-browser-runner/app/runner_main.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "native/zarim-browser-runner/startup/runner_gates.h"
#include "native/zarim-browser-runner/startup/runner_link.h"
#include "native/zarim-browser-runner/startup/runner_reports.h"
#include "native/zarim-browser-runner/startup/serve_arguments.h"
#include "platform/origin_listener/origin_broker.h"

namespace zarim::browser_runner {

int runner_main(int argc, char** argv, const PageFactory& make_page) {
  const std::vector<std::string_view> items(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  if (items.size() == 1 && items[0] == "--probe") {
    GateFacts facts;
    facts.webkit_version = read_webkit_version();
    facts.signed_runner = verify_own_code_signature();
    facts.launcher = launcher_trusted();
    print_json_line(probe_report_line(facts));
    return 0;
  }
  if (items.empty() || items[0] != "--serve") exit_after_mode_mismatch();

  if (!verify_own_code_signature()) exit_after_report(BrowserErrorCode::kReleaseGateClosed);
  if (!environment_gate_passes([](const char* name) { return std::getenv(name); })) {
    exit_after_report(BrowserErrorCode::kAuthenticationFailed);
  }
  const char* home = std::getenv("HOME");
  if (!home_gate_passes(home)) exit_after_report(BrowserErrorCode::kAuthenticationFailed);
  if (!sandbox_self_test_passes(home)) exit_after_report(BrowserErrorCode::kAuthenticationFailed);
  auto parsed = parse_serve_arguments(items);
  if (const auto* code = std::get_if<BrowserErrorCode>(&parsed)) exit_after_report(*code);
  const auto& arguments = std::get<ServeArguments>(parsed);

  ConnectedRunner runner;
  if (const auto code = connect_and_send_hello(arguments, runner); code != BrowserErrorCode::kOk) {
    exit_after_report(code);
  }
  // Confined, the runner cannot read the origin server's descriptors: the
  // launcher's broker answers for it. Without one, the process tables are
  // asked directly (and, confined, never prove anything).
  OriginCheck origin_owned;
  if (auto broker = inherited_origin_broker()) {
    origin_owned = [broker](std::uint16_t port, pid_t group) { return broker->owned(port, group); };
  }
  const auto code = run_serving_stage(std::move(runner), arguments, ServingOptions{make_page, origin_owned});
  if (code) exit_after_report(*code);
  return 0;
}

}  // namespace zarim::browser_runner
