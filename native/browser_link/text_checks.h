#pragma once
// The text rules of the runner contract: identifier and code syntax, the
// loopback origin, URL paths, the two normalisers and the whole-text secret
// redaction. Pure functions; lengths are UTF-8 bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "native/browser_link/contract_records.h"

namespace zarim::browser_link {

inline constexpr std::string_view kRedactedSecretText = "[REDACTED_SECRET]";

// min..max bytes, each an ASCII letter or digit or one of "-", ".", ":", "_".
bool is_contract_id(std::string_view text, std::size_t min_bytes = 16, std::size_t max_bytes = 128);
// 1..96 bytes of A-Z, 0-9 and "_".
bool is_error_code_text(std::string_view text);
// Only "BROWSER_INVALID_TRANSITION" and "BROWSER_REQUEST_INVALID".
bool is_soft_failure_code(std::string_view text);

// "http://127.0.0.1:<port>", port 1..65535 without leading zeros; nullopt for
// anything else (callers that need a code use BROWSER_REQUEST_INVALID).
std::optional<LoopbackOrigin> parse_loopback_origin(std::string_view text);

// 1..2048 bytes beginning with "/", no "?", "#" or "\", every byte 33..126 or
// non-ASCII.
bool is_valid_url_path(std::string_view text);

// "debug", "info", "warning", "error" or "unknown".
std::string_view normalize_console_level(std::string_view text);
// "GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS" or "OTHER".
std::string_view normalize_http_method(std::string_view text);

// kRedactedSecretText when the text holds anything that looks like a secret
// (a private-key header, a credential marker, a web token, a provider key),
// else a copy of the text. Never redacts part of a text.
std::string redact_secret_text(std::string_view text);

}  // namespace zarim::browser_link
