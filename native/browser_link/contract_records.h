#pragma once
// The records that cross the link between zarim-code and the browser runner.
// Plain values: each owns its texts, lists and nested records, so copying one
// copies all of it. Variant alternatives are declared in wire order: a
// variant's index is its position (and a message's index plus one its frame
// kind). Contents are checked by contract_validation.h, not here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarim::browser_link {

using Bytes32 = std::array<std::uint8_t, 32>;
using RunNonce = std::array<std::uint8_t, 16>;

// The one-byte failure code of the contract and the pipe; kOk (255) is success
// and has no name.
enum class BrowserErrorCode : std::uint8_t {
  kRequestInvalid = 0,
  kReleaseGateClosed = 1,
  kProtocolMismatch = 2,
  kAuthenticationFailed = 3,
  kReplayRejected = 4,
  kDeadlineExpired = 5,
  kFrameTooLarge = 6,
  kWorkspaceDrift = 7,
  kSessionMismatch = 8,
  kInvalidTransition = 9,
  kOperationConflict = 10,
  kReceiptStoreFull = 11,
  kHostIoFailed = 12,
  kSerializationFailed = 13,
  kOk = 255,
};

// The short names under which the checks compare codes.
inline constexpr BrowserErrorCode kOk = BrowserErrorCode::kOk;
inline constexpr BrowserErrorCode kInvalid = BrowserErrorCode::kRequestInvalid;

// The name written wherever a code travels. Never reads outside its table: a
// number outside 0..13 gives the name of kHostIoFailed.
std::string_view browser_error_name(std::uint8_t number);
inline std::string_view browser_error_name(BrowserErrorCode code) {
  return browser_error_name(static_cast<std::uint8_t>(code));
}

enum class BrowserResponseState : std::uint8_t { kAccepted, kCompleted, kFailed, kStopped };
enum class SessionPhase : std::uint8_t { kStarting, kReady, kFailed, kStopped };
enum class ScreenshotFormat : std::uint8_t { kPng, kJpeg };
enum class BrowserCommandKind : std::uint8_t {
  kStart, kStatus, kSnapshot, kScreenshot, kClick, kFill, kStop,
};

// Wire names, by enumerator value: the writer and the reader share them.
inline constexpr std::string_view kResponseStates[] = {"accepted", "completed", "failed", "stopped"};
inline constexpr std::string_view kSessionPhases[] = {"starting", "ready", "failed", "stopped"};
inline constexpr std::string_view kScreenshotFormats[] = {"png", "jpeg"};
inline constexpr std::string_view kCommandKinds[] = {"start", "status", "snapshot", "screenshot",
                                                     "click", "fill",   "stop"};

// Wire names; an out-of-range value (a bad cast) gives the empty view.
std::string_view response_state_name(BrowserResponseState state);
std::string_view session_phase_name(SessionPhase phase);
std::string_view screenshot_format_name(ScreenshotFormat format);
std::string_view command_kind_name(BrowserCommandKind kind);

struct RunnerHello {
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  Bytes32 image_sha256{};
  bool operator==(const RunnerHello&) const = default;
};

struct FatalError {
  std::string code;
  bool operator==(const FatalError&) const = default;
};

struct LoopbackOrigin {
  std::string canonical;
  std::uint16_t port = 0;
  bool operator==(const LoopbackOrigin&) const = default;
};

// The relay credential is a secret: it is cleansed when the record goes.
struct BrowserRelayAuthority {
  std::uint16_t port = 0;
  Bytes32 credential{};

  BrowserRelayAuthority() = default;
  BrowserRelayAuthority(std::uint16_t p, const Bytes32& c) : port(p), credential(c) {}
  BrowserRelayAuthority(const BrowserRelayAuthority&) = default;
  BrowserRelayAuthority& operator=(const BrowserRelayAuthority&) = default;
  ~BrowserRelayAuthority();
  bool operator==(const BrowserRelayAuthority&) const = default;
};

struct StartCommand {
  LoopbackOrigin origin;
  std::optional<BrowserRelayAuthority> relay;
  std::string managed_run_id;
  std::uint16_t viewport_width = 0;
  std::uint16_t viewport_height = 0;
  bool operator==(const StartCommand&) const = default;
};
struct StatusCommand {
  bool operator==(const StatusCommand&) const = default;
};
struct SnapshotCommand {
  bool operator==(const SnapshotCommand&) const = default;
};
struct ScreenshotCommand {
  bool operator==(const ScreenshotCommand&) const = default;
};
struct ClickCommand {
  std::string snapshot_id;
  std::string node_id;
  bool operator==(const ClickCommand&) const = default;
};
struct FillCommand {
  std::string snapshot_id;
  std::string node_id;
  std::string value;
  bool operator==(const FillCommand&) const = default;
};
struct StopCommand {
  bool operator==(const StopCommand&) const = default;
};

using BrowserCommand = std::variant<StartCommand, StatusCommand, SnapshotCommand, ScreenshotCommand,
                                    ClickCommand, FillCommand, StopCommand>;

inline BrowserCommandKind command_kind(const BrowserCommand& command) {
  return static_cast<BrowserCommandKind>(command.index());
}

struct BrowserCommandEnvelope {
  std::uint16_t protocol_version = 2;
  std::string operation_id;
  std::string session_id;
  std::uint64_t workspace_generation = 0;
  std::uint64_t sequence = 0;
  BrowserCommand command;
  bool operator==(const BrowserCommandEnvelope&) const = default;
};

struct SessionStatus {
  std::string session_id;
  std::uint64_t workspace_generation = 0;
  std::string managed_run_id;
  std::string origin;
  SessionPhase phase = SessionPhase::kStarting;
  std::uint64_t navigation_generation = 0;
  std::uint64_t action_sequence = 0;
  bool snapshot_active = false;
  bool operator==(const SessionStatus&) const = default;
};

struct SnapshotNode {
  std::optional<std::string> node_id;
  std::string role;
  std::string name;
  std::string text;
  std::uint16_t depth = 0;
  bool enabled = false;
  bool operator==(const SnapshotNode&) const = default;
};

struct SnapshotDiagnostic {
  std::string level;
  std::string message;
  bool operator==(const SnapshotDiagnostic&) const = default;
};

struct SnapshotFailedRequest {
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  bool operator==(const SnapshotFailedRequest&) const = default;
};

struct SnapshotProjection {
  std::string snapshot_id;
  std::string title;
  std::string path;
  std::vector<SnapshotNode> nodes;
  std::vector<SnapshotDiagnostic> diagnostics;
  std::vector<SnapshotFailedRequest> failed_requests;
  std::uint32_t omitted_password_or_file_nodes = 0;
  std::uint32_t omitted_hidden_or_deep_nodes = 0;
  bool truncated = false;
  std::uint32_t total_utf8_bytes = 0;
  bool operator==(const SnapshotProjection&) const = default;
};

// The head of a binary transfer; also the members of the "screenshot_metadata"
// result, in the same order.
struct ScreenshotBinaryMetadata {
  std::string binary_transfer_id;
  ScreenshotFormat format = ScreenshotFormat::kPng;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t byte_length = 0;
  Bytes32 content_sha256{};
  bool operator==(const ScreenshotBinaryMetadata&) const = default;
};

struct StartedResult {
  SessionStatus status;
  bool operator==(const StartedResult&) const = default;
};
struct StatusResult {
  SessionStatus status;
  bool operator==(const StatusResult&) const = default;
};
struct SnapshotResult {
  SnapshotProjection snapshot;
  bool operator==(const SnapshotResult&) const = default;
};
struct InteractionResult {
  BrowserCommandKind command = BrowserCommandKind::kClick;
  std::uint64_t navigation_generation = 0;
  std::uint64_t action_sequence = 0;
  bool operator==(const InteractionResult&) const = default;
};
struct ScreenshotMetadataResult {
  ScreenshotBinaryMetadata metadata;
  bool operator==(const ScreenshotMetadataResult&) const = default;
};
struct StoppedResult {
  SessionStatus status;
  bool operator==(const StoppedResult&) const = default;
};
struct OperationFailedResult {
  std::string code;
  bool operator==(const OperationFailedResult&) const = default;
};

using BrowserSafeResult =
    std::variant<StartedResult, StatusResult, SnapshotResult, InteractionResult,
                 ScreenshotMetadataResult, StoppedResult, OperationFailedResult>;

enum class SafeResultKind : std::uint8_t {
  kStarted, kStatus, kSnapshot, kInteraction, kScreenshotMetadata, kStopped, kOperationFailed,
};
inline SafeResultKind safe_result_kind(const BrowserSafeResult& result) {
  return static_cast<SafeResultKind>(result.index());
}

// A deep copy (records own everything they hold).
BrowserSafeResult clone_safe_result(const BrowserSafeResult& result);

struct BrowserResponseEnvelope {
  std::string operation_id;
  std::string session_id;
  std::uint64_t workspace_generation = 0;
  std::uint64_t sequence = 0;
  BrowserResponseState state = BrowserResponseState::kAccepted;
  Bytes32 result_sha256{};
  std::optional<BrowserSafeResult> result;
  std::optional<std::string> error_code;
  bool operator==(const BrowserResponseEnvelope&) const = default;
};

using Message = std::variant<RunnerHello, BrowserCommandEnvelope, BrowserResponseEnvelope, FatalError>;

enum class MessageType : std::uint8_t { kRunnerHello, kCommand, kResponse, kFatal };
inline MessageType message_type(const Message& message) {
  return static_cast<MessageType>(message.index());
}

}  // namespace zarim::browser_link
