// Stands in for zarim-browser-runner in the session tests: takes the serve
// command line, the key and the socket as the runner does, and then behaves
// as the file "fake-runner-script" beside its own executable says, one
// "name=behaviour" per line:
//   hello=ok|other-pid|other-parent|other-image|response|fatal|silent|exit
//   <command>=ok|status|failed:<CODE>|bad-operation|silent|exit
// where <command> is start, status, snapshot, screenshot, click, fill or
// stop. "ok" answers as the runner would ("status" answers with a status
// result whatever the command). It also starts one more process in its group
// that only waits, so that the tests see the whole group go.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "native/browser_link/contract_validation.h"
#include "native/browser_link/frame_io.h"
#include "native/browser_link/pipe_setup.h"
#include "native/browser_link/testing/contract_fixtures.h"
#include "native/zarim-browser-runner/startup/runner_gates.h"
#include "native/zarim-browser-runner/startup/serve_arguments.h"
#include "platform/code_signature/runner_signature.h"

namespace {

using namespace zarim;
using namespace zarim::browser_link;

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

std::map<std::string, std::string> read_script() {
  std::map<std::string, std::string> script;
  const auto self = browser_runner::own_executable_path();
  if (!self) return script;
  std::ifstream in(std::filesystem::path(*self).parent_path() / "fake-runner-script");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) script[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return script;
}

std::string behaviour(const std::map<std::string, std::string>& script, const std::string& name) {
  const auto it = script.find(name);
  return it == script.end() ? "ok" : it->second;
}

struct Runner {
  UniqueFd socket;
  RunnerPipeSession session;
  std::string managed_run_id;
  std::string origin;
  std::uint64_t navigation = 1;
  std::uint64_t actions = 0;

  bool send(const Message& message) {
    const auto now = system_wall_clock_ms();
    return write_runner_frame(session, socket.get(), message, now, now + 10000) == BrowserErrorCode::kOk;
  }

  SessionStatus status(SessionPhase phase) const {
    SessionStatus s;
    s.session_id = session.session_id;
    s.workspace_generation = session.workspace_generation;
    s.managed_run_id = managed_run_id;
    s.origin = origin;
    s.phase = phase;
    s.navigation_generation = navigation;
    s.action_sequence = actions;
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> items(argv + 1, argv + argc);
  const auto parsed = browser_runner::parse_serve_arguments(items);
  if (!std::holds_alternative<browser_runner::ServeArguments>(parsed)) return 78;
  const auto& arguments = std::get<browser_runner::ServeArguments>(parsed);
  const auto script = read_script();

  if (::fork() == 0) wait_forever();

  Runner runner;
  SecretBytes key;
  if (read_session_key(arguments.key_fd, key) != BrowserErrorCode::kOk) return 78;
  if (connect_parent_socket(arguments.socket_path, static_cast<pid_t>(arguments.parent_pid), runner.socket) !=
      BrowserErrorCode::kOk) {
    return 78;
  }
  if (runner_binding_digest(key, arguments.run_nonce, arguments.workspace_generation, arguments.workspace_digest,
                            arguments.session_id, runner.session) != BrowserErrorCode::kOk) {
    return 78;
  }

  const std::string hello_mode = behaviour(script, "hello");
  if (hello_mode == "exit") return 0;
  if (hello_mode == "silent") wait_forever();
  if (hello_mode == "fatal") {
    runner.send(Message(FatalError{"BROWSER_HOST_IO_FAILED"}));
    wait_forever();
  }
  if (hello_mode == "response") {
    BrowserResponseEnvelope response;
    response.operation_id = "browser-operation-" + std::string(32, 'f');
    response.session_id = runner.session.session_id;
    response.workspace_generation = runner.session.workspace_generation;
    response.sequence = runner.session.outgoing_sequence;
    response.state = BrowserResponseState::kFailed;
    response.error_code = "BROWSER_INVALID_TRANSITION";
    runner.send(Message(response));
    wait_forever();
  }
  RunnerHello hello;
  hello.process_id = static_cast<std::uint32_t>(::getpid());
  hello.parent_process_id = arguments.parent_pid;
  const auto self = browser_runner::own_executable_path();
  const auto digest = self ? sha256_of_file(*self) : std::nullopt;
  if (!digest) return 78;
  std::copy(digest->begin(), digest->end(), hello.image_sha256.begin());
  if (hello_mode == "other-pid") hello.process_id += 1;
  if (hello_mode == "other-parent") hello.parent_process_id += 1;
  if (hello_mode == "other-image") hello.image_sha256[0] ^= 1;
  if (!runner.send(Message(hello))) return 78;

  for (;;) {
    Message message;
    if (read_runner_message(runner.session, runner.socket.get(), &system_wall_clock_ms, message) !=
        BrowserErrorCode::kOk) {
      return 0;
    }
    const auto* envelope = std::get_if<BrowserCommandEnvelope>(&message);
    if (envelope == nullptr) return 0;
    const BrowserCommandKind kind = command_kind(envelope->command);
    const std::string mode = behaviour(script, std::string(command_kind_name(kind)));
    if (mode == "exit") return 0;
    if (mode == "silent") wait_forever();
    if (const auto* start = std::get_if<StartCommand>(&envelope->command)) {
      runner.managed_run_id = start->managed_run_id;
      runner.origin = start->origin.canonical;
    }

    BrowserResponseEnvelope response;
    response.operation_id = envelope->operation_id;
    if (mode == "bad-operation") response.operation_id = "browser-operation-" + std::string(32, 'e');
    response.session_id = envelope->session_id;
    response.workspace_generation = envelope->workspace_generation;
    response.sequence = runner.session.outgoing_sequence;
    std::optional<std::vector<std::uint8_t>> image;
    if (mode.starts_with("failed:")) {
      response.state = BrowserResponseState::kFailed;
      response.error_code = mode.substr(7);
    } else {
      BrowserSafeResult result = StatusResult{runner.status(SessionPhase::kReady)};
      response.state = BrowserResponseState::kCompleted;
      if (mode != "status") {
        switch (kind) {
          case BrowserCommandKind::kStart:
            result = StartedResult{runner.status(SessionPhase::kReady)};
            break;
          case BrowserCommandKind::kSnapshot:
            result = SnapshotResult{testing::sample_snapshot()};
            break;
          case BrowserCommandKind::kScreenshot:
            image = testing::sample_image(ScreenshotFormat::kPng, 64);
            result = ScreenshotMetadataResult{testing::metadata_for(ScreenshotFormat::kPng, *image)};
            break;
          case BrowserCommandKind::kClick:
          case BrowserCommandKind::kFill:
            ++runner.actions;
            result = InteractionResult{kind, runner.navigation, runner.actions};
            break;
          case BrowserCommandKind::kStop:
            result = StoppedResult{runner.status(SessionPhase::kStopped)};
            response.state = BrowserResponseState::kStopped;
            break;
          case BrowserCommandKind::kStatus:
            break;
        }
      }
      const auto result_digest = safe_result_digest(result);
      if (!std::holds_alternative<Bytes32>(result_digest)) return 78;
      response.result_sha256 = std::get<Bytes32>(result_digest);
      response.result = std::move(result);
    }
    const auto now = system_wall_clock_ms();
    if (write_runner_frame(runner.session, runner.socket.get(), Message(response), now, now + 10000) !=
        BrowserErrorCode::kOk) {
      return 78;
    }
    if (image) {
      const auto& metadata = std::get<ScreenshotMetadataResult>(*response.result).metadata;
      if (write_screenshot_transfer(runner.session, runner.socket.get(), metadata, *image, now, now + 10000) !=
          BrowserErrorCode::kOk) {
        return 78;
      }
    }
    if (kind == BrowserCommandKind::kStop) return 0;
  }
}
