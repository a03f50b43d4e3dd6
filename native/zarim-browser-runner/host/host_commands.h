#pragma once
// The host's handling of one command on the main thread: the session state
// machine, per-operation receipts, soft failures that are receipted and kept
// for replay, the table of answered operations, and every response envelope.
// No failure here ends the runner: each becomes a "failed" response.

#include <optional>
#include <string_view>
#include <variant>

#include "native/zarim-browser-runner/host/host_state.h"

namespace zarim::browser_runner {

HostReply handle_host_command(RunnerHostState& host, const browser_link::BrowserCommandEnvelope& envelope);

// Whether the event loop ends after this reply: after any stop, and after a
// "stopped" answer.
bool reply_ends_session(const browser_link::BrowserCommandEnvelope& envelope, const HostReply& reply);

BrowserErrorCode check_session_transition(const RunnerSession& session, const browser_link::BrowserCommand& command);

// SHA-256 over "zarim-code/browser-operation/v1", a zero byte, the envelope
// JSON's length (u64 little-endian) and that JSON.
std::variant<Bytes32, BrowserErrorCode> operation_request_digest(const browser_link::BrowserCommandEnvelope& envelope);

// Receipts the soft failure `code_name` for the envelope and builds its reply
// with `response_sequence`; a code when it cannot be receipted.
std::variant<HostReply, BrowserErrorCode> answer_soft_failure(RunnerHostState& host,
                                                              const browser_link::BrowserCommandEnvelope& envelope,
                                                              std::string_view code_name,
                                                              std::uint64_t response_sequence);

BrowserErrorCode complete_receipt(std::map<std::string, BrowserOperationReceipt>& receipts,
                                  const std::string& operation_id, browser_link::BrowserCommandKind kind,
                                  const Bytes32& result_digest);
BrowserErrorCode finish_operation_receipt(RunnerSession& session, const std::string& operation_id,
                                          const Bytes32& result_digest);
// Makes room below 256 receipts by removing the oldest completed one.
BrowserErrorCode evict_completed_receipt(RunnerSession& session);
BrowserErrorCode record_completed_operation(RunnerHostState& host, const std::string& operation_id,
                                            CompletedOperation entry);

// The start's checks that need no page (relay, existing webview or proxy,
// port and group, origin ownership), then the page's start.
BrowserErrorCode start_webview(RunnerHostState& host, const browser_link::StartCommand& start);
// The page's teardown, then the host's page-bound members cleared.
void teardown_webview(RunnerHostState& host);

}  // namespace zarim::browser_runner
