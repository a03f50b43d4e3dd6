/*
 * Drives ProxyHandshake with literal byte strings, without sockets, and checks the outcome and
 * reply of each step. The cases cover both dialects, reads split at awkward places, the size limit
 * at its exact edge and bytes arriving after the end. A handshake cannot be restarted, so each
 * case builds a new one. The last test replays stored fuzz inputs and checks only that the byte
 * count stays within the limit.
 */
#include "native/zarim-browser-runner/src/proxy/proxy_handshake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zarim::runner {
namespace {

using Outcome = ProxyHandshake::Outcome;
// 0x1435, which is why the SOCKS requests below end in 0x14, 0x35.
constexpr std::uint16_t kPort = 5173;

// The span borrows the text's storage. A temporary string is fine as an argument because feed()
// copies what it keeps before it returns.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

ProxyHandshake::Step feed_all(ProxyHandshake& handshake, std::string_view text) {
  return handshake.feed(bytes_of(text));
}

// Pins the literals byte for byte, since clients of the proxy read replies by length; the last
// check also fixes the byte order of address and port.
TEST(ProxyHandshake, WireTextsHaveTheirExactLengths) {
  EXPECT_EQ(kConnectEstablished.size(), 39u);
  EXPECT_EQ(kConnectForbidden.size(), 45u);
  EXPECT_EQ(expected_connect_line(kPort), "CONNECT 127.0.0.1:5173 HTTP/1.1");
  EXPECT_EQ(socks5_success_reply(0x7f000001, 0x1234), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34", 10));
}

TEST(ProxyHandshake, OnlyTheExactConnectLineOpensATunnel) {
  struct Case {
    std::string header;
    Outcome outcome;
  };
  // Each refused row departs from the allowed header in one respect or lacks the line altogether.
  // Port 51730 shows that a port merely sharing leading digits does not pass, and the rows with an
  // X header show that byte checks reach past the first line.
  const Case cases[] = {
      {"CONNECT 127.0.0.1:5173 HTTP/1.1\r\nHost: 127.0.0.1:5173\r\n\r\n", Outcome::kTunnel},
      {"CONNECT 127.0.0.1:5173 HTTP/1.1\r\n\r\n", Outcome::kTunnel},
      {"CONNECT 127.0.0.1:5174 HTTP/1.1\r\n\r\n", Outcome::kRefused},
      {"CONNECT 127.0.0.1:51730 HTTP/1.1\r\n\r\n", Outcome::kRefused},
      {"CONNECT localhost:5173 HTTP/1.1\r\n\r\n", Outcome::kRefused},
      {"CONNECT 127.0.0.1:5173 HTTP/1.0\r\n\r\n", Outcome::kRefused},
      {"connect 127.0.0.1:5173 HTTP/1.1\r\n\r\n", Outcome::kRefused},
      {"CONNECT 127.0.0.1:5173 HTTP/1.1 \r\n\r\n", Outcome::kRefused},
      {"GET http://127.0.0.1:5173/ HTTP/1.1\r\nHost: 127.0.0.1:5173\r\n\r\n", Outcome::kRefused},
      {std::string("CONNECT 127.0.0.1:5173 HTTP/1.1\r\nX: a\0b\r\n\r\n", 44), Outcome::kRefused},
      {"CONNECT 127.0.0.1:5173 HTTP/1.1\r\nX: \xff\r\n\r\n", Outcome::kRefused},
      {"\r\n\r\n", Outcome::kRefused},
  };
  for (const Case& c : cases) {
    ProxyHandshake handshake(kPort);
    const auto step = feed_all(handshake, c.header);
    EXPECT_EQ(step.outcome, c.outcome) << c.header;
    EXPECT_EQ(step.reply, c.outcome == Outcome::kRefused ? std::string(kConnectForbidden) : "") << c.header;
    // Holds even for the row starting with a carriage return: any first byte other than 5 selects
    // this dialect.
    EXPECT_EQ(handshake.dialect(), ProxyHandshake::Dialect::kHttpConnect);
  }
}

TEST(ProxyHandshake, AHeaderSplitAcrossReadsIsFoundAtTheSeam) {
  ProxyHandshake handshake(kPort);
  const std::string header = "CONNECT 127.0.0.1:5173 HTTP/1.1\r\nHost: x\r\n\r\n";
  // One byte per read spreads the closing blank line over four reads, so it is found only if the
  // search reaches back into bytes already buffered. The last byte is held back to show that
  // nothing is decided early.
  for (std::size_t i = 0; i + 1 < header.size(); ++i)
    ASSERT_EQ(feed_all(handshake, header.substr(i, 1)).outcome, Outcome::kNeedMore) << i;
  EXPECT_EQ(feed_all(handshake, header.substr(header.size() - 1)).outcome, Outcome::kTunnel);
}

TEST(ProxyHandshake, TheLimitCountsEveryByteReceived) {
  const std::string line = "CONNECT 127.0.0.1:5173 HTTP/1.1\r\nX: ";
  // Builds a valid header of exactly `total` bytes: the 36 bytes of `line`, the filler and 4 for
  // the blank line, so 8192 takes 8152 letters.
  const auto padded = [&](std::size_t total) {
    return line + std::string(total - line.size() - 4, 'a') + "\r\n\r\n";
  };
  {
    ProxyHandshake handshake(kPort);
    EXPECT_EQ(feed_all(handshake, padded(8192)).outcome, Outcome::kTunnel) << "exactly 8192 bytes";
  }
  {
    ProxyHandshake handshake(kPort);
    EXPECT_EQ(feed_all(handshake, padded(8193)).outcome, Outcome::kTooLarge) << "blank line inside the read";
  }
  {
    ProxyHandshake handshake(kPort);
    const std::string junk(8193, 'a');
    // Sixteen reads of 512 bytes fill the limit exactly and are still accepted; the single byte
    // after them is what fails.
    for (std::size_t at = 0; at < 8192; at += 512)
      ASSERT_EQ(feed_all(handshake, std::string_view(junk).substr(at, 512)).outcome, Outcome::kNeedMore);
    const auto last = feed_all(handshake, "a");
    EXPECT_EQ(last.outcome, Outcome::kTooLarge);
    EXPECT_TRUE(last.reply.empty());
  }
}

// Takes numbers so that zero bytes and values above 127 can be written plainly; a C string literal
// would end at its first zero.
std::string socks(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(ProxyHandshake, Socks5AllowsOnlyNoAuthConnectToTheOrigin) {
  // Offers two methods with no-authentication second, so the whole list has to be searched, not
  // just its first entry.
  const std::string greeting = socks({5, 2, 2, 0});
  const std::string allowed = socks({5, 1, 0, 1, 127, 0, 0, 1, 0x14, 0x35});  // port 5173
  const std::string no_auth(kSocksNoAuthentication);
  const std::string not_allowed(kSocksNotAllowed);
  struct Case {
    const char* name;
    std::string greeting;
    std::string request;
    Outcome outcome;
    std::string reply;  // after the greeting's own reply
  };
  // An empty request marks a row whose greeting is itself refused; the final check relies on this.
  // The row with the unknown address type stops after four bytes, because no length can be worked
  // out for it and the refusal comes at once.
  const Case cases[] = {
      {"connect to the origin", greeting, allowed, Outcome::kTunnel, ""},
      {"greeting without method 0", socks({5, 1, 2}), "", Outcome::kRefused, ""},
      {"greeting with no methods", socks({5, 0}), "", Outcome::kRefused, ""},
      {"bind", greeting, socks({5, 2, 0, 1, 127, 0, 0, 1, 0x14, 0x35}), Outcome::kRefused, not_allowed},
      {"udp associate", greeting, socks({5, 3, 0, 1, 127, 0, 0, 1, 0x14, 0x35}), Outcome::kRefused, not_allowed},
      {"another port", greeting, socks({5, 1, 0, 1, 127, 0, 0, 1, 0x14, 0x36}), Outcome::kRefused, not_allowed},
      {"another loopback address", greeting, socks({5, 1, 0, 1, 127, 0, 0, 2, 0x14, 0x35}), Outcome::kRefused,
       not_allowed},
      {"a name", greeting, socks({5, 1, 0, 3, 9}) + "localhost" + socks({0x14, 0x35}), Outcome::kRefused,
       not_allowed},
      {"an IPv6 address", greeting,
       socks({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x14, 0x35}), Outcome::kRefused,
       not_allowed},
      {"unknown address type", greeting, socks({5, 1, 0, 9}), Outcome::kRefused, not_allowed},
      {"reserved byte set", greeting, socks({5, 1, 1, 1, 127, 0, 0, 1, 0x14, 0x35}), Outcome::kRefused,
       not_allowed},
      {"request of another version", greeting, socks({4, 1, 0x14, 0x35}), Outcome::kRefused, not_allowed},
  };
  for (const Case& c : cases) {
    // Sent in two reads, as a client waiting for the method reply does, and
    // in one, as a pipelining client does: the same answer.
    for (bool pipelined : {false, true}) {
      ProxyHandshake handshake(kPort);
      std::string replies;
      ProxyHandshake::Step step;
      if (pipelined) {
        step = feed_all(handshake, c.greeting + c.request);
        replies = step.reply;
      } else {
        step = feed_all(handshake, c.greeting);
        replies = step.reply;
        // A refused greeting has ended the handshake. Feeding the request anyway would replace
        // kRefused with kTooLarge and hide the outcome under test.
        if (step.outcome == Outcome::kNeedMore) {
          step = feed_all(handshake, c.request);
          replies += step.reply;
        }
      }
      EXPECT_EQ(handshake.dialect(), ProxyHandshake::Dialect::kSocks5);
      EXPECT_EQ(step.outcome, c.outcome) << c.name << (pipelined ? " pipelined" : "");
      const bool method_refused = c.request.empty();
      // Replies are compared joined together, because the pipelined form returns the method
      // selection and the refusal in one step while the split form returns them in two.
      EXPECT_EQ(replies, method_refused ? std::string(kSocksNoAcceptableMethod) : no_auth + c.reply)
          << c.name << (pipelined ? " pipelined" : "");
    }
  }
}

TEST(ProxyHandshake, Socks5RequestInPiecesWaitsForItsEnd) {
  ProxyHandshake handshake(kPort);
  EXPECT_EQ(feed_all(handshake, socks({5})).outcome, Outcome::kNeedMore);
  // Completes the three-byte greeting begun above, so the method reply comes with this read and
  // not with the first.
  const auto greeted = feed_all(handshake, socks({1, 0}));
  EXPECT_EQ(greeted.outcome, Outcome::kNeedMore);
  EXPECT_EQ(greeted.reply, std::string(kSocksNoAuthentication));
  const std::string request = socks({5, 1, 0, 3, 9}) + "localhost" + socks({0x14, 0x35});
  // The request is 16 bytes long. Its fourth byte already rules it out as a name, yet the first 15
  // must all ask for more, since the refusal waits for the complete request.
  for (std::size_t i = 0; i + 1 < request.size(); ++i)
    ASSERT_EQ(feed_all(handshake, request.substr(i, 1)).outcome, Outcome::kNeedMore) << i;
  EXPECT_EQ(feed_all(handshake, request.substr(request.size() - 1)).outcome, Outcome::kRefused);
}

TEST(ProxyHandshake, AFinishedHandshakeTakesNoMoreBytes) {
  ProxyHandshake handshake(kPort);
  ASSERT_EQ(feed_all(handshake, "CONNECT 127.0.0.1:5173 HTTP/1.1\r\n\r\n").outcome, Outcome::kTunnel);
  // Four bytes are far below the limit: kTooLarge here stands for a handshake that is over, not
  // for a size.
  EXPECT_EQ(feed_all(handshake, "more").outcome, Outcome::kTooLarge);
}

// The fuzz target's seeds and any crasher it found replay here.
TEST(ProxyHandshake, FuzzCorpusReplays) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(fs::path(ZARIM_RUNNER_PROXY_TESTDATA) / "fuzz")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    // The first two bytes give the origin port, high byte first; a shorter file has none to give.
    if (data.size() < 2) continue;
    ProxyHandshake handshake(static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[0]) << 8 |
                                                        static_cast<std::uint8_t>(data[1])));
    // The rest is a run of pieces, each a length byte followed by its data, which lets an input
    // choose where its reads are split. Feeding goes on after a final outcome, so finished
    // handshakes are exercised too.
    for (std::size_t at = 2; at < data.size();) {
      // The low six bits give 0 to 63 bytes, cut to what remains after the length byte: 0x45 asks
      // for 5, but gets 2 if only 2 are left. A length of zero feeds an empty read.
      const std::size_t piece = std::min<std::size_t>(data[at] & 0x3f, data.size() - at - 1);
      ++at;
      handshake.feed(bytes_of(std::string_view(data).substr(at, piece)));
      at += piece;
    }
    // Holds for input of any size because a read that would pass the limit is rejected before it
    // is counted.
    EXPECT_LE(handshake.received(), kLargestHandshake) << entry.path();
  }
}

}  // namespace
}  // namespace zarim::runner
