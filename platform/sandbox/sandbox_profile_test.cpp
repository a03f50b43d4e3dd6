/*
 * Checks the text of the macOS sandbox profiles in both directions. Paths are quoted into string
 * literals or refused with an error, and the command and runner profiles are compared character
 * for character. The parser must then recover the rules from those texts and turn down altered
 * ones.
 */
#include "platform/sandbox/sandbox_profile.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(QuoteProfilePath, EscapesBackslashAndQuoteOnly) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  // The fourth path is a slash, a backslash and a quote: the last two each gain a backslash, so
  // three characters become seven with the outer quotes. Escaping quotes in a pass before
  // backslashes would double the added one.
  const Case cases[] = {
      {"/work/app", "\"/work/app\""},
      {"/a \"b\"", "\"/a \\\"b\\\"\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/\\\"", "\"/\\\\\\\"\""},
      {"/проект ✓", "\"/проект ✓\""},
  };
  for (const auto& c : cases) {
    auto q = quote_profile_path(c.path);
    ASSERT_TRUE(q.ok()) << c.path;
    EXPECT_EQ(*q, c.quoted);
  }
}

TEST(QuoteProfilePath, RefusesWhatAProfileCannotHold) {
  const std::string unsupported = "The macOS execution workspace contains an unsupported character.";
  struct Case {
    std::string path;
    std::string message;
  };
  // The explicit length 4 keeps the NUL inside the string; without it the case would shrink to /a.
  // C1 controls take two bytes in UTF-8, C2 80 to C2 9F, so testing for bytes below 0x20 would
  // miss them.
  const Case cases[] = {
      {"", unsupported},
      {"/a\nb", unsupported},
      {std::string("/a\0b", 4), unsupported},
      {"/a\x7f", unsupported},
      {"/a\xc2\x85", unsupported},  // U+0085, a C1 control
      {"/a\xc2\x9f", unsupported},
      {"/a\xff", "The macOS execution workspace is not valid UTF-8."},
  };
  for (const auto& c : cases) {
    auto q = quote_profile_path(c.path);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().code, "macos_execution_workspace_invalid");
    EXPECT_EQ(q.error().message, c.message);
    EXPECT_FALSE(q.error().details.has_value());
  }
  EXPECT_TRUE(quote_profile_path("/a\xc2\xa0").ok());  // U+00A0 is no control
}

TEST(SandboxProfile, CommandProfileIsEightExactLines) {
  auto p = command_sandbox_profile("/w \"x\"", "/tmp/zarim-code-exec-1");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p,
            "(version 1)\n(deny default)\n(allow file-read*)\n(allow process*)\n(allow network*)\n"
            "(allow sysctl-read)\n(allow mach-lookup)\n"
            "(allow file-write* (literal \"/dev/null\") (subpath \"/w \\\"x\\\"\") (subpath "
            "\"/tmp/zarim-code-exec-1\"))");
  // The second path is checked too: its tab fails the whole call with the quoting's error code.
  auto bad = command_sandbox_profile("/w", "/d\t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "macos_execution_workspace_invalid");
}

TEST(SandboxProfile, RunnerProfileIsTenExactLines) {
  auto p = runner_sandbox_profile("/tmp/zarim-browser-sandbox-ab");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p,
            "(version 1)\n(deny default)\n(allow file-read*)\n"
            "(allow file-write* (subpath \"/tmp/zarim-browser-sandbox-ab\"))\n(allow process*)\n"
            "(allow network*)\n(allow sysctl-read)\n(allow mach-lookup)\n(allow ipc-posix-shm)\n"
            "(allow iokit-open)");
}

TEST(SandboxProfile, ParsesWhatItWrites) {
  auto command = command_sandbox_profile("/w\\ \"q\"", "/tmp/d");
  auto parsed = parse_sandbox_profile(*command);
  ASSERT_TRUE(parsed.has_value());
  // Paths come back unescaped, subpaths in the first list and the literal in the second; the flag
  // is false here and true for the runner's text.
  EXPECT_EQ(*parsed, (SandboxRules{{"/w\\ \"q\"", "/tmp/d"}, {"/dev/null"}, false}));
  auto runner = parse_sandbox_profile(*runner_sandbox_profile("/tmp/s"));
  ASSERT_TRUE(runner.has_value());
  EXPECT_EQ(*runner, (SandboxRules{{"/tmp/s"}, {}, true}));
}

TEST(SandboxProfile, RefusesEveryOtherText) {
  const std::string good = *command_sandbox_profile("/w", "/d");
  const std::string cases[] = {
      "",
      good + "\n",
      good + "\n(allow file-write*)",
      "(version 1)\n" + good,
      good.substr(0, good.size() - 1),
      *command_sandbox_profile("w", "/d"),            // relative
      *command_sandbox_profile("/w", "/d\\\\x"),      // fine path, but then:
  };
  // Indexes 0 to 5 must be refused; the seventh entry, whose path holds two backslashes, is left
  // for the check after the loop because it parses.
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
    EXPECT_FALSE(parse_sandbox_profile(cases[i]).has_value()) << i;
  }
  EXPECT_TRUE(parse_sandbox_profile(cases[std::size(cases) - 1]).has_value());
  std::string bad_escape = good;
  bad_escape.replace(bad_escape.find("\"/w\""), 4, "\"/\\w\"");
  EXPECT_FALSE(parse_sandbox_profile(bad_escape).has_value());
  std::string control = good;
  control.replace(control.find("\"/w\""), 4, "\"/\tw\"");
  EXPECT_FALSE(parse_sandbox_profile(control).has_value());
  std::string unterminated = "(version 1)\n(deny default)\n(allow file-read*)\n(allow file-write* (subpath \"/s";
  EXPECT_FALSE(parse_sandbox_profile(unterminated).has_value());
  std::string runner = *runner_sandbox_profile("/s");
  // Cutting at the last newline drops the iokit line: nine of the ten lines are not accepted as a
  // profile.
  EXPECT_FALSE(parse_sandbox_profile(runner.substr(0, runner.rfind('\n'))).has_value());
}

}  // namespace
}  // namespace zarim
