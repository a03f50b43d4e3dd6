#include "native/browser_link/text_checks.h"

#include <array>
#include <cstdint>

#include "desktop/src/security/provider_key_prefixes.h"

namespace zarim::browser_link {

namespace {

constexpr bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(unsigned char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
// Space, tab, line feed, form feed and carriage return.
constexpr bool is_ascii_whitespace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Calls `each` with every non-empty run between ASCII whitespace bytes, until
// it returns true; answers whether it did.
template <class Each>
bool any_word(std::string_view text, Each each) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_whitespace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_whitespace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start && each(text.substr(start, i - start))) return true;
  }
  return false;
}

template <class Keep>
std::string_view trim_to(std::string_view word, Keep keep) {
  while (!word.empty() && !keep(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
  while (!word.empty() && !keep(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
  return word;
}

bool is_base64url_byte(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

bool looks_like_web_token(std::string_view word) {
  word = trim_to(word, [](unsigned char c) { return is_base64url_byte(c) || c == '.'; });
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = word.find('.', start);
    const std::string_view part =
        word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (++parts > 3 || part.size() < 8) return false;
    for (const char c : part) {
      if (!is_base64url_byte(static_cast<unsigned char>(c))) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool looks_like_provider_key(std::string_view word) {
  word = trim_to(word, [](unsigned char c) { return is_ascii_alnum(c) || c == '-'; });
  return word.size() >= 20 &&
         (word.starts_with(kProviderSecretKeyPrefix) || word.starts_with(kProviderProjectKeyPrefix));
}

constexpr std::string_view kCredentialMarkers[] = {
    "authorization:", "cookie:",        "set-cookie:",    "api_key=",  "apikey=",
    "access_token=",  "refresh_token=", "client_secret=", "password=", "passwd=",
};

}  // namespace

bool is_contract_id(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
  if (text.size() < min_bytes || text.size() > max_bytes) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool is_error_code_text(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || is_ascii_digit(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

bool is_soft_failure_code(std::string_view text) {
  return text == "BROWSER_INVALID_TRANSITION" || text == "BROWSER_REQUEST_INVALID";
}

std::optional<LoopbackOrigin> parse_loopback_origin(std::string_view text) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (text.size() < 16 || text.size() > 64) return std::nullopt;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_whitespace(c) || c == '@' || c == '?' || c == '#' || c == '\\') return std::nullopt;
  }
  if (text.size() < kPrefix.size() + 1 || !text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kPrefix.size());
  if (digits.front() == '0' || digits.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : digits) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return LoopbackOrigin{std::string(kPrefix) + std::to_string(port), static_cast<std::uint16_t>(port)};
}

bool is_valid_url_path(std::string_view text) {
  if (text.empty() || text.size() > 2048 || text.front() != '/') return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c == 127 || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

std::string_view normalize_console_level(std::string_view text) {
  const std::string lowered = ascii_lowered(text);
  if (lowered == "info") return "info";
  if (lowered == "warn" || lowered == "warning") return "warning";
  if (lowered == "debug") return "debug";
  if (lowered == "error") return "error";
  return "unknown";
}

std::string_view normalize_http_method(std::string_view text) {
  static constexpr std::string_view kMethods[] = {"GET",   "PUT",    "HEAD",   "POST",
                                                   "PATCH", "DELETE", "OPTIONS"};
  if (text.size() > 7) return "OTHER";
  std::string raised(text);
  for (char& c : raised) c = ascii_upper(c);
  for (const std::string_view method : kMethods) {
    if (raised == method) return method;
  }
  return "OTHER";
}

std::string redact_secret_text(std::string_view text) {
  const std::string lowered = ascii_lowered(text);
  const bool private_key_header = lowered.find("-----begin ") != std::string::npos &&
                                  lowered.find("private key-----") != std::string::npos;
  bool marker = false;
  for (const std::string_view m : kCredentialMarkers) {
    if (lowered.find(m) != std::string::npos) {
      marker = true;
      break;
    }
  }
  if (private_key_header || marker || any_word(text, looks_like_web_token) ||
      any_word(text, looks_like_provider_key)) {
    return std::string(kRedactedSecretText);
  }
  return std::string(text);
}

}  // namespace zarim::browser_link
