#pragma once
// Whether the isolated browser can be offered on this machine, as the web
// interface asks it: the packaged runner file, its digest and signature, the
// sandbox launcher and the WebKitGTK version, inspected inside the
// application's own process. Nothing is started and nothing changes; an
// inability to inspect shows as a false fact, never as an error.
//
// On this platform the runtime is the WebKitGTK library's version as the
// runner reads it, the signature is the runner's detached signature, and the
// launcher is zarim-sandbox-exec's check; the "WKWebView" and "wkwebview_*"
// texts are protocol values and stay.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/browser/runner_file_check.h"
#include "desktop/src/lib/json.h"
#include "platform/code_signature/runner_signature.h"

namespace zarim {

struct RunnerFoundationFacts {
  std::optional<std::string> runtime_version;  // runtime: present
  bool bound = false;
  bool present = false;
  bool hash = false;
  bool signature = false;
  bool launcher = false;
  // The first fault the file checks found, for the application's log: the
  // status code alone cannot tell a foreign owner from altered bytes, and the
  // reply has no member for more.
  RunnerFileFinding file;

  bool runtime() const { return runtime_version.has_value(); }
  bool ready() const { return hash && signature && runtime() && launcher; }
};

// The file facts of the runner at `runner_path` (not resolved) against the
// expected digest and the signing key; `runtime_version` and `launcher` are
// taken as given.
RunnerFoundationFacts inspect_runner_foundation(std::optional<std::string> runtime_version,
                                                const std::optional<std::filesystem::path>& runner_path,
                                                std::string_view expected_digest_hex,
                                                const std::optional<Ed25519PublicKey>& signing_key, bool launcher);

// "browser_runtime_unavailable", "packaged_runner_unbound",
// "packaged_runner_missing", "packaged_runner_mismatch",
// "packaged_runner_signature_invalid", "release_gate_closed" or "ready": the
// first that applies.
std::string_view runner_foundation_status_code(const RunnerFoundationFacts& facts);

// The status object: its 23 members in their order, and nothing else.
Json runner_foundation_status_json(const RunnerFoundationFacts& facts);

}  // namespace zarim
