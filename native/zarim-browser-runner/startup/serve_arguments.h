#pragma once
// The runner's command line in serve mode: "--serve" and eight option/value
// pairs at fixed positions. Every refusal is kRequestInvalid.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "native/browser_link/contract_records.h"

namespace zarim::browser_runner {

using browser_link::BrowserErrorCode;

struct ServeArguments {
  std::string socket_path;
  std::int32_t key_fd = -1;
  std::uint32_t parent_pid = 0;
  std::uint32_t origin_pgid = 0;
  std::string session_id;
  browser_link::RunNonce run_nonce{};
  std::uint64_t workspace_generation = 0;
  browser_link::Bytes32 workspace_digest{};
};

// Decimal numbers: one or more ASCII digits, no leading zero (so no zero
// either), no sign or blank, within the type.
std::optional<std::int32_t> parse_key_fd(std::string_view text);  // also > 2
std::optional<std::uint32_t> parse_nonzero_u32(std::string_view text);
std::optional<std::uint64_t> parse_nonzero_u64(std::string_view text);
// Lowercase hex of the exact length, not all zero.
std::optional<browser_link::RunNonce> parse_run_nonce(std::string_view text);
std::optional<browser_link::Bytes32> parse_workspace_digest(std::string_view text);

// "/tmp/zarim-browser-ipc-<parent pid>-<32 lowercase hex>/runner.sock".
BrowserErrorCode check_serve_socket_path(std::string_view path, std::uint32_t parent_pid);

// `items` are the command-line items after the program name, "--serve" first.
std::variant<ServeArguments, BrowserErrorCode> parse_serve_arguments(std::span<const std::string_view> items);

}  // namespace zarim::browser_runner
