#pragma once
// The content rules of the runner contract, checked before a record is acted
// on and again before it is written. Each answers kOk or the code of the first
// failing check, in a fixed order, so both programs give the same code for the
// same record. Pure functions.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "native/browser_link/contract_records.h"

namespace zarim::browser_link {

// `frame_sequence`, `session_id` and `workspace_generation` are what the frame
// and the session bind the envelope to.
BrowserErrorCode validate_runner_message(const Message& message, std::uint64_t frame_sequence,
                                         std::string_view session_id,
                                         std::uint64_t workspace_generation);
BrowserErrorCode validate_command_envelope(const BrowserCommandEnvelope& envelope);
BrowserErrorCode validate_browser_command(const BrowserCommand& command);
BrowserErrorCode validate_response_envelope(const BrowserResponseEnvelope& envelope);
BrowserErrorCode validate_snapshot_projection(const SnapshotProjection& projection);

// SHA-256 over "zarim-code/browser-safe-result/v1", a zero byte, the JSON
// length (u64 little-endian) and the writer's JSON of the result; or
// kSerializationFailed when the result has no JSON form.
std::variant<Bytes32, BrowserErrorCode> safe_result_digest(const BrowserSafeResult& result);

// SHA-256 over `label`, a zero byte, the length of `bytes` (u64
// little-endian) and `bytes`: the framing every digest of the link uses, so
// no two inputs of one label collide by shifting bytes across the boundary.
Bytes32 labelled_length_prefixed_digest(std::string_view label, std::span<const std::uint8_t> bytes);

}  // namespace zarim::browser_link
