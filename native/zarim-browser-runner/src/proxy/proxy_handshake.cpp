/*
 * Judges the start of a connection as its bytes arrive, without doing any I/O.
 * ProxyHandshake::feed() counts each read against the limit, picks the dialect from the first byte
 * and appends to one buffer. CONNECT waits there for the blank line and is judged once by
 * judge_connect_header(); SOCKS5 runs through advance_socks() on each read, which consumes the
 * greeting before it looks at the request. A final outcome sets `over_`, after which feed()
 * answers kTooLarge.
 */
#include "native/zarim-browser-runner/src/proxy/proxy_handshake.h"

#include "desktop/src/lib/unicode.h"

namespace zarim::runner {
namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kSocksNoAuthMethod = 0;
constexpr std::uint8_t kSocksConnect = 1;
constexpr std::uint8_t kSocksIpv4 = 1;
constexpr std::uint8_t kSocksDomain = 3;
constexpr std::uint8_t kSocksIpv6 = 4;

// Goes through unsigned because plain char may be signed: a name length of 200 would otherwise
// turn negative. Callers check the buffer's size first.
std::uint8_t byte_at(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

// Writes address and port high byte first: 0x7f000001 becomes 7f 00 00 01 and port 0x1234 becomes
// 12 34. The prefix needs its explicit length since it contains zero bytes.
std::string socks5_success_reply(std::uint32_t ipv4_host_order, std::uint16_t port) {
  std::string reply{"\x05\x00\x00\x01", 4};
  for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<char>((ipv4_host_order >> shift) & 0xff));
  reply.push_back(static_cast<char>(port >> 8));
  reply.push_back(static_cast<char>(port & 0xff));
  return reply;
}

std::string expected_connect_line(std::uint16_t origin_port) {
  return "CONNECT 127.0.0.1:" + std::to_string(origin_port) + " HTTP/1.1";
}

bool connect_header_allowed(std::string_view header, std::uint16_t origin_port) {
  // Covers the whole header, so a bad byte in an otherwise ignored line still refuses the request.
  if (header.find('\0') != std::string_view::npos || !is_valid_utf8(header)) return false;
  const std::size_t line_end = header.find("\r\n");
  return line_end != std::string_view::npos && header.substr(0, line_end) == expected_connect_line(origin_port);
}

ProxyHandshake::Step ProxyHandshake::feed(std::span<const std::uint8_t> bytes) {
  if (over_) return {Outcome::kTooLarge, {}};
  // An empty read must not reach bytes[0] below, nor settle the dialect.
  if (bytes.empty()) return {};
  // `received_` never exceeds the limit, so the subtraction cannot wrap: after 8000 bytes a read
  // of 192 passes and one of 193 fails. A failing read is not counted.
  if (bytes.size() > kLargestHandshake - received_) {
    over_ = true;
    return {Outcome::kTooLarge, {}};
  }
  received_ += bytes.size();
  if (dialect_ == Dialect::kUnknown)
    dialect_ = bytes[0] == kSocksVersion ? Dialect::kSocks5 : Dialect::kHttpConnect;
  const std::size_t old_size = buffer_.size();
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (dialect_ == Dialect::kSocks5) return advance_socks({});
  // Only the tail can complete the blank line: search from three bytes back.
  const std::size_t from = old_size >= 3 ? old_size - 3 : 0;
  if (buffer_.size() < 4 || buffer_.find("\r\n\r\n", from) == std::string::npos) return {};
  return judge_connect_header();
}

ProxyHandshake::Step ProxyHandshake::judge_connect_header() {
  over_ = true;
  // Bytes after the blank line are part of no request the proxy answers.
  const bool allowed = connect_header_allowed(buffer_, origin_port_);
  buffer_.clear();
  if (!allowed) return {Outcome::kRefused, std::string(kConnectForbidden)};
  return {Outcome::kTunnel, {}};
}

// The greeting: version, method count, methods. The request: version,
// command, reserved zero, address type, address, port (network order).
ProxyHandshake::Step ProxyHandshake::advance_socks(std::string reply) {
  if (!socks_method_chosen_) {
    if (buffer_.size() < 2) return {Outcome::kNeedMore, std::move(reply)};
    const std::size_t methods = byte_at(buffer_, 1);
    if (buffer_.size() < 2 + methods) return {Outcome::kNeedMore, std::move(reply)};
    bool no_auth = false;
    for (std::size_t i = 0; i < methods; ++i) no_auth = no_auth || byte_at(buffer_, 2 + i) == kSocksNoAuthMethod;
    if (!no_auth) {
      over_ = true;
      return {Outcome::kRefused, reply + std::string(kSocksNoAcceptableMethod)};
    }
    // Leaves the request, if it came in the same read, at offset 0, where the checks below expect
    // it.
    buffer_.erase(0, 2 + methods);
    socks_method_chosen_ = true;
    reply += kSocksNoAuthentication;
  }
  // `reply` still holds the method selection when greeting and request share a read, so the client
  // gets both answers in order.
  const auto refuse = [&] {
    over_ = true;
    buffer_.clear();
    return Step{Outcome::kRefused, reply + std::string(kSocksNotAllowed)};
  };
  // A wrong version is refused on its first byte; other faults wait until four bytes are in.
  if (buffer_.size() < 4) {
    if (!buffer_.empty() && byte_at(buffer_, 0) != kSocksVersion) return refuse();
    return {Outcome::kNeedMore, std::move(reply)};
  }
  if (byte_at(buffer_, 0) != kSocksVersion || byte_at(buffer_, 1) != kSocksConnect || byte_at(buffer_, 2) != 0)
    return refuse();
  // Full request size: fixed part, address, port. A 9-byte name takes 4 + 1 + 9 + 2 = 16 bytes.
  std::size_t length = 0;
  switch (byte_at(buffer_, 3)) {
    case kSocksIpv4: length = 4 + 4 + 2; break;
    case kSocksIpv6: length = 4 + 16 + 2; break;
    case kSocksDomain:
      if (buffer_.size() < 5) return {Outcome::kNeedMore, std::move(reply)};
      length = 4 + 1 + byte_at(buffer_, 4) + 2;
      break;
    default: return refuse();
  }
  if (buffer_.size() < length) return {Outcome::kNeedMore, std::move(reply)};
  // Only an IPv4 address can name the origin; a name or an IPv6 address is
  // refused once complete, so the client reads a whole refusal.
  if (byte_at(buffer_, 3) != kSocksIpv4) return refuse();
  const std::uint32_t address = std::uint32_t{byte_at(buffer_, 4)} << 24 | std::uint32_t{byte_at(buffer_, 5)} << 16 |
                                std::uint32_t{byte_at(buffer_, 6)} << 8 | byte_at(buffer_, 7);
  const std::uint16_t port = static_cast<std::uint16_t>(byte_at(buffer_, 8) << 8 | byte_at(buffer_, 9));
  if (address != kLoopback || port != origin_port_) return refuse();
  over_ = true;
  buffer_.clear();
  return {Outcome::kTunnel, std::move(reply)};
}

}  // namespace zarim::runner
