/*
 * Turns the command-line items into a filled ServeArguments or a single refusal code.
 * parse_serve_arguments checks the item count and option names first, then the encoding, then
 * passes the values to narrow parsers. Numbers share parse_decimal and hex values share
 * parse_nonzero_hex, so their rules live in one place each. The result is filled only after every
 * check has passed, so a caller never gets a partly filled one.
 */
#include "native/zarim-browser-runner/startup/serve_arguments.h"

#include <algorithm>
#include <limits>

#include "desktop/src/lib/unicode.h"
#include "native/browser_link/text_checks.h"

namespace zarim::browser_runner {
namespace {

constexpr std::string_view kSocketPrefix = "/tmp/zarim-browser-ipc-";
constexpr std::string_view kSocketName = "/runner.sock";

// Refusing a leading '0' rejects zero itself as well as "03". The bound `max` must be at least 9,
// or `max - digit` would wrap.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value can't wrap even for 64 bits. With max 4294967295 and
    // value 429496729, digit 5 gives a limit of 429496729 and passes; digit 6 gives 429496728 and
    // is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Empty text passes, so callers must check the length themselves.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_nonzero_hex(std::string_view text) {
  // Keeps the loop below inside the text and lets nibble see nothing but valid digits.
  if (text.size() != 2 * N || !is_lower_hex(text)) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  // The first digit of a pair is the high half: "1f" gives 1 << 4 | 15, which is 31.
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int32_t> parse_key_fd(std::string_view text) {
  const auto value = parse_decimal(text, std::numeric_limits<std::int32_t>::max());
  // Descriptors 0 to 2 are the standard streams, so the key can't arrive on one of them.
  if (!value || *value <= 2) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::uint32_t> parse_nonzero_u32(std::string_view text) {
  const auto value = parse_decimal(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> parse_nonzero_u64(std::string_view text) {
  return parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<browser_link::RunNonce> parse_run_nonce(std::string_view text) { return parse_nonzero_hex<16>(text); }

std::optional<browser_link::Bytes32> parse_workspace_digest(std::string_view text) {
  return parse_nonzero_hex<32>(text);
}

BrowserErrorCode check_serve_socket_path(std::string_view path, std::uint32_t parent_pid) {
  const std::string prefix = std::string(kSocketPrefix) + std::to_string(parent_pid) + "-";
  // The order matters. The prefix test comes before the unsigned subtraction, which would wrap for
  // a shorter path, and the exact length keeps substr in range. For pid 4242 the parts are 23 + 4
  // + 1 + 32 + 12, so just 72 bytes can pass.
  const bool ok = is_valid_utf8(path) && path.size() <= 99 && path.find('\0') == std::string_view::npos &&
                  path.starts_with(prefix) && path.size() - prefix.size() == 32 + kSocketName.size() &&
                  path.ends_with(kSocketName) && is_lower_hex(path.substr(prefix.size(), 32));
  return ok ? BrowserErrorCode::kOk : BrowserErrorCode::kRequestInvalid;
}

std::variant<ServeArguments, BrowserErrorCode> parse_serve_arguments(std::span<const std::string_view> items) {
  constexpr BrowserErrorCode kInvalid = BrowserErrorCode::kRequestInvalid;
  static constexpr std::string_view kNames[] = {"--serve",       "--socket",     "--key-fd",
                                                "--parent-pid",  "--origin-pgid", "--session-id",
                                                "--run-nonce",   "--workspace-generation", "--workspace-digest"};
  // One item plus eight pairs; every fixed index below relies on this count.
  if (items.size() != 17) return kInvalid;
  if (items[0] != kNames[0]) return kInvalid;
  for (std::size_t i = 1; i < 9; ++i) {
    // Name i stands at item 2i - 1 and its value at 2i: "--key-fd" is name 2, so item 3, with its
    // value in item 4.
    if (items[2 * i - 1] != kNames[i]) return kInvalid;
  }
  // Items that are not UTF-8 never reach a session, whatever their position.
  for (const auto item : items) {
    if (!is_valid_utf8(item)) return kInvalid;
  }
  ServeArguments out;
  const auto key_fd = parse_key_fd(items[4]);
  if (!key_fd) return kInvalid;
  const auto parent_pid = parse_nonzero_u32(items[6]);
  if (!parent_pid) return kInvalid;
  const auto origin_pgid = parse_nonzero_u32(items[8]);
  if (!origin_pgid) return kInvalid;
  // Needs the parsed parent pid, so it comes after that item although the path stands earlier on
  // the command line.
  if (check_serve_socket_path(items[2], *parent_pid) != BrowserErrorCode::kOk) return kInvalid;
  if (!browser_link::is_contract_id(items[10])) return kInvalid;
  const auto nonce = parse_run_nonce(items[12]);
  if (!nonce) return kInvalid;
  const auto generation = parse_nonzero_u64(items[14]);
  if (!generation) return kInvalid;
  const auto digest = parse_workspace_digest(items[16]);
  if (!digest) return kInvalid;
  // Strings are copied because the items are only views of the caller's memory.
  out.socket_path = std::string(items[2]);
  out.key_fd = *key_fd;
  out.parent_pid = *parent_pid;
  out.origin_pgid = *origin_pgid;
  out.session_id = std::string(items[10]);
  out.run_nonce = *nonce;
  out.workspace_generation = *generation;
  out.workspace_digest = *digest;
  return out;
}

}  // namespace zarim::browser_runner
