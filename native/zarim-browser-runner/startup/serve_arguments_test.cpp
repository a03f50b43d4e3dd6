/*
 * Exercises the serve-mode parser from one list of items that is known to parse. One test reads
 * the fields back, and the refusal tests alter a fresh copy of the list and expect
 * kRequestInvalid. The last test calls the path check and number parsers directly, for limits that
 * are easier to reach without a whole command line.
 */
#include "native/zarim-browser-runner/startup/serve_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarim::browser_runner {
namespace {

// The 32 counts digits, not bytes.
const std::string kHex32 = "0123456789abcdef0123456789abcdef";

// Several values sit on a limit: 3 is the lowest key descriptor accepted, the generation is the
// largest 64-bit number, and the digest is non-zero only in its last digit. The socket path and
// the parent pid must name the same pid.
std::vector<std::string> good_items() {
  return {"--serve",
          "--socket", "/tmp/zarim-browser-ipc-4242-" + kHex32 + "/runner.sock",
          "--key-fd", "3",
          "--parent-pid", "4242",
          "--origin-pgid", "777",
          "--session-id", "browser-session-0123456789",
          "--run-nonce", "000102030405060708090a0b0c0d0e0f",
          "--workspace-generation", "18446744073709551615",
          "--workspace-digest", std::string(63, '0') + "1"};
}

// The views borrow from `items`, which outlives the call; the result owns its strings, so it may
// be returned.
std::variant<ServeArguments, BrowserErrorCode> parse(const std::vector<std::string>& items) {
  std::vector<std::string_view> views(items.begin(), items.end());
  return parse_serve_arguments(views);
}

TEST(ServeArguments, TheSeventeenItemsParse) {
  const auto out = parse(good_items());
  ASSERT_TRUE(std::holds_alternative<ServeArguments>(out));
  const auto& a = std::get<ServeArguments>(out);
  EXPECT_EQ(a.socket_path, "/tmp/zarim-browser-ipc-4242-" + kHex32 + "/runner.sock");
  EXPECT_EQ(a.key_fd, 3);
  EXPECT_EQ(a.parent_pid, 4242u);
  EXPECT_EQ(a.origin_pgid, 777u);
  EXPECT_EQ(a.session_id, "browser-session-0123456789");
  // The last pair of digits lands in the last byte, so text order is byte order.
  EXPECT_EQ(a.run_nonce[15], 0x0f);
  EXPECT_EQ(a.workspace_generation, 18446744073709551615ull);
  EXPECT_EQ(a.workspace_digest[31], 1);
}

// Changes one item per case. Values have even indexes and option names odd ones.
TEST(ServeArguments, EachRefusalIsRequestInvalid) {
  struct Case {
    const char* name;
    std::size_t index;  // the item replaced; 99 removes the last item
    std::string value;
  };
  // Ends in the middle of a directory name; each case appends its own random part and file name.
  const std::string socket_dir = "/tmp/zarim-browser-ipc-4242-";
  // The "too large" numbers are one past the type's maximum. The short nonce and the long digest
  // are made of ones, so their length is refused and not the all-zero rule. In "\xc3\x28" the
  // first byte opens a two-byte sequence that the second doesn't continue.
  const Case cases[] = {
      {"key fd 0", 4, "0"},
      {"key fd 1", 4, "1"},
      {"key fd 2", 4, "2"},
      {"key fd too large", 4, "2147483648"},
      {"key fd with plus", 4, "+3"},
      {"key fd with minus", 4, "-3"},
      {"key fd leading zero", 4, "03"},
      {"key fd trailing blank", 4, "3 "},
      {"parent pid zero", 6, "0"},
      {"parent pid too large", 6, "4294967296"},
      {"origin pgid zero", 8, "0"},
      {"origin pgid empty", 8, ""},
      {"socket of another pid", 2, "/tmp/zarim-browser-ipc-4243-" + kHex32 + "/runner.sock"},
      {"socket upper-case hex", 2, socket_dir + "0123456789ABCDEF0123456789abcdef/runner.sock"},
      {"socket short random", 2, socket_dir + kHex32.substr(1) + "/runner.sock"},
      {"socket other file", 2, socket_dir + kHex32 + "/runner.sockx"},
      {"socket other name", 2, socket_dir + kHex32 + "/runner.soc"},
      {"socket other directory", 2, "/var/zarim-browser-ipc-4242-" + kHex32 + "/runner.sock"},
      {"session id short", 10, "browser-session"},
      {"session id bad character", 10, "browser-session-01234567/9"},
      {"session id not UTF-8", 10, "browser-session-0123\xff"},
      {"nonce upper case", 12, "000102030405060708090A0B0C0D0E0F"},
      {"nonce zero", 12, std::string(32, '0')},
      {"nonce short", 12, std::string(31, '1')},
      {"generation zero", 14, "0"},
      {"generation too large", 14, "18446744073709551616"},
      {"generation leading zero", 14, "01"},
      {"digest upper case", 16, std::string(63, '0') + "A"},
      {"digest zero", 16, std::string(64, '0')},
      {"digest long", 16, std::string(65, '1')},
      {"option out of place", 3, "--parent-pid"},
      {"first item", 0, "--probe"},
      {"value not UTF-8", 16, "\xc3\x28"},
      {"one item short", 99, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy each round keeps one case's change out of the next.
    auto items = good_items();
    if (c.index == 99) {
      items.pop_back();
    } else {
      items[c.index] = c.value;
    }
    const auto out = parse(items);
    // Must hold before std::get, which throws on the other alternative.
    ASSERT_TRUE(std::holds_alternative<BrowserErrorCode>(out));
    EXPECT_EQ(std::get<BrowserErrorCode>(out), BrowserErrorCode::kRequestInvalid);
  }
}

TEST(ServeArguments, OptionsInAnotherOrderAreRefused) {
  auto items = good_items();
  // Moves two whole pairs, so every option still has its own value and only the order is wrong.
  std::swap(items[3], items[5]);
  std::swap(items[4], items[6]);
  EXPECT_EQ(std::get<BrowserErrorCode>(parse(items)), BrowserErrorCode::kRequestInvalid);
  // A lone item must be refused by the count, before any later index is read.
  EXPECT_EQ(std::get<BrowserErrorCode>(parse({"--serve"})), BrowserErrorCode::kRequestInvalid);
}

TEST(ServeArguments, SocketPathBoundsAndNumbers) {
  EXPECT_EQ(check_serve_socket_path("/tmp/zarim-browser-ipc-1-" + kHex32 + "/runner.sock", 1), BrowserErrorCode::kOk);
  // 4294967295 makes the longest path (83 bytes), inside the 99-byte bound.
  EXPECT_EQ(check_serve_socket_path("/tmp/zarim-browser-ipc-4294967295-" + kHex32 + "/runner.sock", 4294967295u),
            BrowserErrorCode::kOk);
  // The NUL takes the place of the 32nd digit, so the total length is right. It is added as a
  // character because a literal passed as a C string would end there.
  EXPECT_EQ(check_serve_socket_path(std::string("/tmp/zarim-browser-ipc-1-") + std::string(31, 'a') + '\0' +
                                        "/runner.sock",
                                    1),
            BrowserErrorCode::kRequestInvalid);
  // The largest values of each type must pass the overflow test, not just smaller ones.
  EXPECT_EQ(parse_nonzero_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_key_fd("2147483647"), 2147483647);
  // Empty text has to be refused before its first character is read.
  EXPECT_FALSE(parse_nonzero_u64(""));
}

}  // namespace
}  // namespace zarim::browser_runner
