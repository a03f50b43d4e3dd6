// libFuzzer target: both handshake dialects fed in arbitrary pieces. The
// first two bytes are the origin port; each following byte gives the length
// of the next piece (low six bits), so a request can be split anywhere.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "native/zarim-browser-runner/src/proxy/proxy_handshake.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using zarim::runner::ProxyHandshake;
  const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  ProxyHandshake handshake(port);
  std::string fed;
  std::size_t at = 2;
  bool over = false;
  while (at < size) {
    const std::size_t piece = std::min<std::size_t>(data[at] & 0x3f, size - at - 1);
    ++at;
    const ProxyHandshake::Step step = handshake.feed({data + at, piece});
    fed.append(reinterpret_cast<const char*>(data + at), piece);
    at += piece;
    require(handshake.received() <= zarim::runner::kLargestHandshake);
    if (over) {
      require(step.outcome == ProxyHandshake::Outcome::kTooLarge && step.reply.empty());
      continue;
    }
    if (step.outcome == ProxyHandshake::Outcome::kNeedMore) continue;
    over = true;
    if (step.outcome == ProxyHandshake::Outcome::kTunnel) {
      if (handshake.dialect() == ProxyHandshake::Dialect::kHttpConnect) {
        // Only the exact request line opens a tunnel.
        require(fed.rfind(zarim::runner::expected_connect_line(port) + "\r\n", 0) == 0);
        require(step.reply.empty());
      } else {
        require(step.reply.size() % 2 == 0 && fed.find(std::string{"\x01\x00\x01\x7f\x00\x00\x01", 7}) != std::string::npos);
      }
    }
    if (step.outcome == ProxyHandshake::Outcome::kRefused) require(!step.reply.empty());
  }
  return 0;
}
