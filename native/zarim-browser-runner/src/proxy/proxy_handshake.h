#pragma once
// The opening bytes of a connection to the runner's loopback proxy, judged as
// they arrive. Two dialects lead to the same single tunnel, to 127.0.0.1 at
// the origin port: an HTTP CONNECT request with exactly the expected request
// line, and a SOCKS5 exchange (first byte 5) offering no-authentication and
// asking CONNECT to the IPv4 address 127.0.0.1 and the origin port. Anything
// else is refused with the dialect's refusal. Pure: no sockets, no clock.
//
// Every byte received counts against one limit of 8192 bytes, whichever the
// dialect, and a read that takes the count past it fails even when the
// request ends inside that read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarim::runner {

inline constexpr std::size_t kLargestHandshake = 8192;

// 127.0.0.1, in host byte order: the only address a tunnel reaches.
inline constexpr std::uint32_t kLoopback = 0x7f000001;

// Sent whole, exactly these bytes.
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kConnectForbidden =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";

// SOCKS5 (RFC 1928): the method selections and the refusal of a request
// ("connection not allowed by ruleset", bound address 0.0.0.0:0).
inline constexpr std::string_view kSocksNoAuthentication{"\x05\x00", 2};
inline constexpr std::string_view kSocksNoAcceptableMethod{"\x05\xff", 2};
inline constexpr std::string_view kSocksNotAllowed{"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10};

// The SOCKS5 success reply naming the address the proxy connected from.
std::string socks5_success_reply(std::uint32_t ipv4_host_order, std::uint16_t port);

// "CONNECT 127.0.0.1:<port> HTTP/1.1".
std::string expected_connect_line(std::uint16_t origin_port);

class ProxyHandshake {
 public:
  enum class Dialect { kUnknown, kHttpConnect, kSocks5 };
  enum class Outcome {
    kNeedMore,  // send `reply` (possibly empty) and read on
    kTooLarge,  // close without a reply
    kRefused,   // send `reply`, then close
    kTunnel,    // send `reply` (possibly empty), open the tunnel, then the success reply
  };
  struct Step {
    Outcome outcome = Outcome::kNeedMore;
    std::string reply;
  };

  explicit ProxyHandshake(std::uint16_t origin_port) : origin_port_(origin_port) {}

  // Takes the next bytes received. After an outcome other than kNeedMore the
  // handshake is over and further bytes are refused without a reply.
  Step feed(std::span<const std::uint8_t> bytes);

  Dialect dialect() const { return dialect_; }
  std::size_t received() const { return received_; }

 private:
  Step judge_connect_header();
  Step advance_socks(std::string reply);

  std::uint16_t origin_port_;
  Dialect dialect_ = Dialect::kUnknown;
  bool over_ = false;
  bool socks_method_chosen_ = false;
  std::size_t received_ = 0;
  std::string buffer_;  // the header, or the SOCKS bytes not yet consumed
};

// Whether a complete CONNECT header (ending in the blank line) asks for the
// one allowed tunnel: valid UTF-8, no zero byte, and the first line exactly
// the expected request line. Other header lines are ignored.
bool connect_header_allowed(std::string_view header, std::uint16_t origin_port);

}  // namespace zarim::runner
