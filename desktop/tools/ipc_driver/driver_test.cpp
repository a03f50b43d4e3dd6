// Drives the IPC driver as a separate process through its line format.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tools/ipc_driver/testing/driver_process.h"

namespace {

using DriverProcess = zarim::testing::DriverProcessTest;

// All lines go to one driver process, whose replies are matched by position, so an earlier line
// that changed later answers would show up here. The second call checks that a command without
// arguments ignores whatever `request` holds.
TEST_F(DriverProcess, AnswersEachRequestLineInOrder) {
  auto out = run({
      R"({"cmd":"get_client_platform"})",
      R"({"cmd":"get_client_platform","args":{"request":{"anything":[1,2]}}})",
      R"({"cmd":"GET_CLIENT_PLATFORM"})",
      R"({"cmd":"no_such_command","args":{}})",
      R"({"cmd":"plugin:window|set_size","args":{}})",
      R"({"cmd":"plugin:app|version"})",
      R"({"script":{"dialogs":["accept"],"picker":[null]}})",
      R"(not json)",
      // Neither a call nor a script: nothing runs, nothing is queued.
      R"({"cmd":"get_client_platform","script":{"dialogs":["accept"]}})",
      R"({"script":{"dialogs":["accept"]},"cmd":"get_client_platform"})",
      // Answered to a page taken as reloaded meanwhile: said so on the line.
      R"({"cmd":"get_client_platform","pageGone":true})",
      R"({"cmd":"get_client_platform","pageGone":false})",
      R"({"cmd":"get_client_platform","pageGone":1})",
  });
  // Thirteen lines go in and twelve replies come out: a well-formed script line is queued without
  // an answer. From `not json` on, a reply's index is therefore one less than its line's. The
  // assertion stops the test before a short result is indexed.
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0], R"({"ok":"macos"})");
  EXPECT_EQ(out[1], R"({"ok":"macos"})");
  // Names outside the permission list never reach the dispatcher.
  EXPECT_EQ(out[2], R"({"error":"Command GET_CLIENT_PLATFORM not allowed by ACL"})");
  EXPECT_EQ(out[3], R"({"error":"Command no_such_command not allowed by ACL"})");
  EXPECT_EQ(out[4], R"({"error":"Command plugin:window|set_size not allowed by ACL"})");
  // Allowed, but nothing in the driver handles shell commands.
  EXPECT_EQ(out[5], R"({"error":"Command plugin:app|version not found"})");
  // Only the start of the reply is compared, so the parser's wording for malformed JSON can
  // change.
  EXPECT_EQ(out[6].rfind(R"({"driverError":)", 0), 0u) << out[6];
  // Both orders of the two members are tried, since the refusal must not depend on which one is
  // read first.
  for (std::size_t i : {7u, 8u}) {
    EXPECT_EQ(out[i], R"({"driverError":"a line holds \"cmd\" or \"script\", not both"})");
  }
  // `pageGone` is added to the reply only when true; with false the reply is the same as without
  // the member.
  EXPECT_EQ(out[9], R"({"ok":"macos","pageGone":true})");
  EXPECT_EQ(out[10], R"({"ok":"macos"})");
  EXPECT_EQ(out[11], R"({"driverError":"\"pageGone\" must be true or false"})");
}

}  // namespace

namespace {

// `prefix` + 100,000 nested arrays + `suffix`, and where the bound is passed:
// `open` arrays or objects are already open at the end of `prefix`.
struct DeepLine {
  std::string line;
  std::string position;
};
// `open` must equal the brackets `prefix` leaves open, and `suffix` must close them, so that depth
// is the line's only fault.
DeepLine deep_line(const std::string& prefix, const std::string& suffix, std::size_t open) {
  constexpr std::size_t kLevels = 100000;
  // 128 levels are allowed and the 129th is refused, with columns counted from 1. An empty prefix
  // gives column 129; the 36-character prefix of `no_argument`, with one object open, gives 36 +
  // 128 = 164.
  std::size_t column = prefix.size() + (129 - open);
  return {prefix + std::string(kLevels, '[') + std::string(kLevels, ']') + suffix,
          "recursion limit exceeded at line 1 column " + std::to_string(column)};
}

TEST_F(DriverProcess, NestingBeyondTheBoundIsRefusedWhereItLiesAndTheDriverGoesOn) {
  // The repeated `x` puts the deep value in a duplicate member, which must be refused for its
  // depth just the same.
  DeepLine in_request = deep_line(R"({"cmd":"close_workspace","args":{"request":{"workspaceId":"w","x":1,"x":)",
                                  "}}}", 3);
  DeepLine ignored_member = deep_line(R"({"cmd":"close_workspace","args":{"request":{"workspaceId":"w","ignored":)",
                                      "}}}", 3);
  DeepLine beside_request = deep_line(R"({"cmd":"close_workspace","args":{"request":{"workspaceId":"w"},"other":)",
                                      "}}", 2);
  DeepLine second_request = deep_line(R"({"cmd":"close_workspace","args":{"request":{"workspaceId":"w"},"request":)",
                                      "}}", 2);
  DeepLine no_argument = deep_line(R"({"cmd":"get_client_platform","args":)", "}", 1);
  DeepLine not_allowed = deep_line(R"({"cmd":"not_a_command","args":)", "}", 1);
  DeepLine top = deep_line("", "", 0);
  DeepLine in_script = deep_line(R"({"script":{"dialogs":)", "}}", 2);
  // No bracket is ever closed here, yet the expected error is the depth one, because the bound is
  // passed long before the input ends.
  DeepLine unclosed = {std::string(200000, '['), "recursion limit exceeded at line 1 column 129"};
  // The NUL is appended as a character because a C string literal would end at it. The call before
  // it is 29 characters long, hence column 30 in the expected error.
  std::string nul_after = std::string(R"({"cmd":"get_client_platform"})") + '\0' + "{{{ garbage";
  auto out = run({
      in_request.line,
      R"({"cmd":"get_client_platform"})",
      ignored_member.line,
      beside_request.line,
      second_request.line,
      no_argument.line,
      not_allowed.line,
      top.line,
      in_script.line,
      unclosed.line,
      nul_after,
      R"({"cmd":"get_client_platform","args":{"request":[[[[1]]]]}})",
  });
  // Twelve replies for twelve lines: the script line is answered too, because it is refused.
  ASSERT_EQ(out.size(), 12u);
  auto error = [](const std::string& text) { return R"({"error":")" + text + R"("})"; };
  auto driver_error = [](const std::string& text) { return R"({"driverError":")" + text + R"("})"; };
  // Depth inside `request` names that argument in the error; depth elsewhere in `args`, even in a
  // second `request`, is reported against the args as a whole.
  EXPECT_EQ(out[0], error("invalid args `request` for command `close_workspace`: " + in_request.position));
  EXPECT_EQ(out[1], R"({"ok":"macos"})");
  EXPECT_EQ(out[2], error("invalid args `request` for command `close_workspace`: " + ignored_member.position));
  EXPECT_EQ(out[3], error("invalid args for command `close_workspace`: " + beside_request.position));
  EXPECT_EQ(out[4], error("invalid args for command `close_workspace`: " + second_request.position));
  EXPECT_EQ(out[5], error("invalid args for command `get_client_platform`: " + no_argument.position));
  // The permission list still decides first, as it would at shallow depth.
  EXPECT_EQ(out[6], error("Command not_a_command not allowed by ACL"));
  // With no command to blame, the refusal comes as a `driverError`.
  EXPECT_EQ(out[7], driver_error(top.position));
  EXPECT_EQ(out[8], driver_error(in_script.position));
  EXPECT_EQ(out[9], driver_error(unclosed.position));
  EXPECT_EQ(out[10], driver_error("trailing characters at line 1 column 30"));
  // Shallow nesting still passes after all the refusals, in the same process.
  EXPECT_EQ(out[11], R"({"ok":"macos"})");
}

}  // namespace
