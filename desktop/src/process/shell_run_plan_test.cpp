// The checks, digests and dialog texts of a shell run's plan, on a workspace
// session that is not registered. Expected digests were computed apart, with
// Python's hashlib over the fields joined by zero bytes.

#include <gtest/gtest.h>

#include <string>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/process/shell_run_dialog.h"
#include "desktop/src/process/shell_run_plan.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

// Fixed digests pin the tags, the field order and the zero separators together; comparing the
// functions with themselves would miss a change in any of these. The tab at the end of the command
// shows that the text is hashed untrimmed.
TEST(ShellRunDigests, MatchAnIndependentComputation) {
  const std::string command = shell_command_digest(ShellKind::kZsh, "echo hi\t");
  EXPECT_EQ(command, "28acece114f092f5ff13c9fd149c5c1fed336c43e62318bda70aa7a0bec30cd8");
  EXPECT_EQ(shell_action_digest("ws-1", "run-1", ShellKind::kZsh, command, "/usr/bin/zsh", ".", 120000, 524288,
                                PermissionMode::kAsk),
            "f713e543e4f0bc6f100a5f4345e97380e0ef0270d8e136e66af4fb040663ea2d");
  // Mode full also changes the boundary text, the action digest's last field.
  EXPECT_EQ(shell_action_digest("ws-1", "run-1", ShellKind::kZsh, command, "/usr/bin/zsh", "a/b", 5000, 4096,
                                PermissionMode::kFull),
            "76f9e61fd100f8d6e4bd2fe3ecb70dc500ac296265bbeedf8b57c09bb1909360");
  // The lengths catch an edit to either boundary text, which would also change every action
  // digest. kTrusted stands for the modes that share the sandbox text.
  EXPECT_EQ(shell_execution_boundary(PermissionMode::kTrusted).size(), 199u);
  EXPECT_EQ(shell_execution_boundary(PermissionMode::kFull).size(), 247u);
}

// The values sit on the edges of the ranges, where an off-by-one would show.
TEST(ShellRunCharacters, TheHiddenOnesAreForbiddenAndVisibleWhiteSpaceIsNot) {
  const char32_t forbidden[] = {0x00, 0x08, 0x0B, 0x0C, 0x1F, 0x7F, 0x85, 0x9F, 0x200B, 0x200F, 0x2028,
                                0x2029, 0x202A, 0x202E, 0x2060, 0x2066, 0x2069, 0xFEFF};
  for (char32_t cp : forbidden) EXPECT_TRUE(is_forbidden_shell_character(cp)) << std::hex << static_cast<unsigned>(cp);
  // Many of these are the nearest allowed neighbours: U+200A and U+2010 enclose the zero-width
  // range, U+2061 and U+2065 fill the gap between the word joiner and the isolates, and U+206A
  // follows the isolates.
  const char32_t allowed[] = {0x09, 0x0A, 0x0D, 0x20, 0x7E, 0xA0, 0x200A, 0x2010, 0x2027, 0x202F,
                              0x205F, 0x2061, 0x2065, 0x206A, 0xFEFE, 0xFFFD, 0x1F600};
  for (char32_t cp : allowed) EXPECT_FALSE(is_forbidden_shell_character(cp)) << std::hex << static_cast<unsigned>(cp);
}

// The expected values carry the outer quotes as well, because the dialog shows a complete JSON
// literal.
TEST(ShellRunDialogText, TheWorkingDirectoryLiteralShowsEveryHiddenCharacter) {
  EXPECT_EQ(shell_dialog_cwd_literal("/w/a b"), "\"/w/a b\"");
  EXPECT_EQ(shell_dialog_cwd_literal("/w/q\"\\"), "\"/w/q\\\"\\\\\"");
  // JSON escapes first, then what JSON leaves raw.
  EXPECT_EQ(shell_dialog_cwd_literal("/w/\t\x01"), "\"/w/\\t\\u0001\"");
  // The no-break space at the end stays raw because it is not a forbidden character, while the
  // four before it each become a braced escape.
  EXPECT_EQ(shell_dialog_cwd_literal("/w/\x7f\u2028\u202e\ufeff\u00a0"), "\"/w/\\u{7f}\\u{2028}\\u{202e}\\u{feff}\u00a0\"");
}

// Gives each test its own directory tree and an open session on it, plus a request that passes
// validation until a test changes it.
class ShellRunValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The nested directory serves the accepted path, while .ssh and the link that leads out of the
    // workspace serve the refused ones.
    tree_.dir("src/deep").dir(".ssh").symlink("link", tree_.outside().string());
    session_ = testing::open_test_session(tree_.workspace());
  }
  // Time-out, output limit and working directory stay unset, so a test that leaves them alone also
  // exercises the defaults.
  StartShellCommandRequest request(std::string command = "echo hi") {
    StartShellCommandRequest r;
    r.operation_id = "operation-1";
    r.workspace_id = session_.info.id;
    r.run_id = "run-1";
    r.shell = ShellKind::kBash;
    r.command = std::move(command);
    return r;
  }

  // Declared before session_ and so destroyed after it: the tree outlasts the session opened on
  // it.
  testing::HostileTree tree_;
  WorkspaceSession session_;
};

// Three spellings of the root must lead to the same plan, and so to the same action digest. The
// spaces and newline around the command must survive in argv and in the command digest.
TEST_F(ShellRunValidation, ThePlanBindsTheUntrimmedTextAndTheRoot) {
  for (const char* cwd : {"", ".", "./"}) {
    StartShellCommandRequest r = request("  echo hi\n");
    r.cwd = cwd;
    auto plan = validate_shell_request(r, session_, std::nullopt);
    // Must stop the test on failure, since the lines below read through the plan.
    ASSERT_TRUE(plan.ok()) << plan.error().code;
    EXPECT_EQ(plan->argv, (std::vector<std::string>{"-c", "  echo hi\n"}));
    EXPECT_EQ(plan->cwd_text(), "");
    EXPECT_EQ(plan->normalized_cwd(), ".");
    EXPECT_EQ(plan->canonical_cwd_text(), tree_.workspace().string());
    EXPECT_EQ(plan->timeout_ms, 120000u);
    EXPECT_EQ(plan->max_output_bytes, 524288u);
    EXPECT_EQ(plan->command_sha256, shell_command_digest(ShellKind::kBash, "  echo hi\n"));
    // The shell path comes from the plan because its location depends on the machine; the other
    // fields are spelled out.
    EXPECT_EQ(plan->action_sha256,
              shell_action_digest(session_.info.id, "run-1", ShellKind::kBash, plan->command_sha256,
                                  plan->shell_path.string(), ".", 120000, 524288, PermissionMode::kAsk));
  }
  StartShellCommandRequest nested = request();
  nested.cwd = "src//deep/";
  auto plan = validate_shell_request(nested, session_, std::nullopt);
  ASSERT_TRUE(plan.ok()) << plan.error().code;
  // The doubled and trailing slashes are gone, so different spellings of one directory hash alike.
  EXPECT_EQ(plan->normalized_cwd(), "src/deep");
  EXPECT_EQ(plan->canonical_cwd_text(), (tree_.workspace() / "src/deep").string());
}

// Each limit is tried at its edge and just beyond it, and accepted values must reach the plan
// unchanged.
TEST_F(ShellRunValidation, BoundsAreExactAndNeverClamped) {
  struct Case {
    std::string what;
    std::string command;
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint64_t> limit;
    std::string code;  // empty: accepted
  };
  // Multi-byte text separates the two command limits. 16384 two-byte characters meet both exactly;
  // 10922 three-byte characters take 32766 bytes and fit; 11000 take 33000 bytes and fail on size
  // although their count is within bounds.
  std::string two_byte_max, three_byte_fit, three_byte_over;
  for (int i = 0; i < 16384; ++i) two_byte_max += "\u00e9";
  for (int i = 0; i < 10922; ++i) three_byte_fit += "\u20ac";
  for (int i = 0; i < 11000; ++i) three_byte_over += "\u20ac";
  // Both bounds hold at once: 32768 ASCII bytes are 32768 characters.
  const Case cases[] = {
      {"16384 ASCII characters", std::string(16384, 'a'), {}, {}, ""},
      {"32768 ASCII characters", std::string(32768, 'a'), {}, {}, "shell_command_too_large"},
      {"32769 bytes", std::string(32769, 'a'), {}, {}, "shell_command_too_large"},
      {"10922 three-byte characters", three_byte_fit, {}, {}, ""},
      {"11000 three-byte characters", three_byte_over, {}, {}, "shell_command_too_large"},
      {"16384 two-byte characters", two_byte_max, {}, {}, ""},
      {"16385 characters", two_byte_max + "a", {}, {}, "shell_command_too_large"},
      {"tab, CR, LF and no-break space", "a\tb\r\nc\u00a0d", {}, {}, ""},
      {"only white space", " \t\u00a0\u3000\n", {}, {}, "shell_command_empty"},
      {"empty", "", {}, {}, "shell_command_empty"},
      {"time-out 1000", "true", 1000, {}, ""},
      {"time-out 1800000", "true", 1800000, {}, ""},
      {"time-out 999", "true", 999, {}, "shell_timeout_out_of_range"},
      {"time-out 0", "true", 0, {}, "shell_timeout_out_of_range"},
      {"limit 4096", "true", {}, 4096, ""},
      {"limit 524288", "true", {}, 524288, ""},
      {"limit 4095", "true", {}, 4095, "shell_output_limit_out_of_range"},
      {"limit 524289", "true", {}, 524289, "shell_output_limit_out_of_range"},
  };
  for (const auto& c : cases) {
    StartShellCommandRequest r = request(c.command);
    r.timeout_ms = c.timeout;
    r.max_output_bytes = c.limit;
    // No grant is passed, so the effective time-out must equal the requested one.
    auto plan = validate_shell_request(r, session_, std::nullopt);
    if (c.code.empty()) {
      ASSERT_TRUE(plan.ok()) << c.what << ": " << plan.error().code;
      // Rows without an explicit value check acceptance only; the defaults are checked in the test
      // of the root.
      if (c.timeout) {
        EXPECT_EQ(plan->timeout_ms, *c.timeout) << c.what;
      }
      if (c.limit) {
        EXPECT_EQ(plan->max_output_bytes, *c.limit) << c.what;
      }
    } else {
      ASSERT_FALSE(plan.ok()) << c.what;
      EXPECT_EQ(plan.error().code, c.code) << c.what;
    }
  }
}

TEST_F(ShellRunValidation, AGrantCapsTheTimeOutAndTheDigest) {
  StartShellCommandRequest r = request();
  // The request names no time-out, so the default of 120000 is what the 5000 cuts down. The digest
  // below is computed with 5000, which shows that it covers the effective value.
  auto capped = validate_shell_request(r, session_, 5000);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->timeout_ms, 5000u);
  EXPECT_EQ(capped->action_sha256,
            shell_action_digest(session_.info.id, "run-1", ShellKind::kBash, capped->command_sha256,
                                capped->shell_path.string(), ".", 5000, 524288, PermissionMode::kAsk));
  r.timeout_ms = 2000;
  // A grant with more time left than requested does not lengthen the run.
  EXPECT_EQ(validate_shell_request(r, session_, 5000)->timeout_ms, 2000u);
  // The requested 2000 is valid, so the 999 ms left on the grant is the sole reason for refusal.
  auto expired = validate_shell_request(r, session_, 999);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().code, "mission_grant_expired");
  EXPECT_EQ(expired.error().message, "Less than one second remains before the native mission grant deadline.");
  // The requested time-out is checked before the grant's cap.
  r.timeout_ms = 999;
  // Both values are below the minimum here, so the code returned reveals which check ran first.
  EXPECT_EQ(validate_shell_request(r, session_, 999).error().code, "shell_timeout_out_of_range");
}

// The cases named with "before" break two rules at once and expect the code of the earlier check,
// which pins the order. The others break a single rule and pin its code.
TEST_F(ShellRunValidation, TheFirstFailingCheckDecides) {
  struct Case {
    std::string what;
    StartShellCommandRequest request;
    std::string code;
  };
  // Each case changes a fresh copy of the valid request, so no change leaks into the next one.
  auto with = [this](auto change) {
    StartShellCommandRequest r = request();
    change(r);
    return r;
  };
  // The 40000 spaces are over both size limits yet count as blank, and the 32768 letters fail on
  // their character count before the zero-width space is looked for.
  const Case cases[] = {
      {"bad runId before a blank command", with([](auto& r) { r.run_id = "a/b"; r.command = " "; }), "invalid_run_id"},
      {"blank before too large", with([](auto& r) { r.command = std::string(40000, ' '); }), "shell_command_empty"},
      {"too large before a control character",
       with([](auto& r) { r.command = std::string(32768, 'a') + "\u200b"; }), "shell_command_too_large"},
      {"control character before the working directory",
       with([](auto& r) { r.command = "echo \u202e"; r.cwd = "missing"; }), "shell_command_control_character"},
      {"working directory before the time-out",
       with([](auto& r) { r.cwd = "link"; r.timeout_ms = 1; }), "reparse_point_or_directory_rejected"},
      {"sensitive working directory", with([](auto& r) { r.cwd = ".ssh"; }), "sensitive_path_rejected"},
      {"escaping working directory", with([](auto& r) { r.cwd = "../outside"; }), "path_traversal_rejected"},
      {"missing working directory", with([](auto& r) { r.cwd = "missing"; }), "parent_directory_missing"},
      {"time-out before the limit", with([](auto& r) { r.timeout_ms = 1800001; r.max_output_bytes = 1; }),
       "shell_timeout_out_of_range"},
      {"limit before the shell", with([](auto& r) { r.max_output_bytes = 524289; r.shell = ShellKind::kCmd; }),
       "shell_output_limit_out_of_range"},
      {"powershell last", with([](auto& r) { r.shell = ShellKind::kPowershell; }), "system_shell_unsupported"},
  };
  for (const auto& c : cases) {
    // Without a grant the cap check cannot fail, so it has no case in this table.
    auto plan = validate_shell_request(c.request, session_, std::nullopt);
    ASSERT_FALSE(plan.ok()) << c.what;
    EXPECT_EQ(plan.error().code, c.code) << c.what << ": " << plan.error().message;
  }
  // Comes last because every later validation on this session would stop at the inactive flag. The
  // request is otherwise valid, so nothing else explains the refusal.
  session_.active->store(false);
  EXPECT_EQ(validate_shell_request(request(), session_, std::nullopt).error().message,
            "The workspace is no longer active in this application session.");
}

// Shows that the limit applies to the root joined with the relative path, and that it is checked
// only after the directory has been opened.
TEST_F(ShellRunValidation, ACanonicalWorkingDirectoryBeyondItsBoundIsRefused) {
  // Names of 200 bytes: the relative path is fine for the workspace, but its
  // canonical text exceeds 4096 bytes.
  const std::string deep = tree_.deep_dirs("long", 4096);
  StartShellCommandRequest r = request();
  r.cwd = deep;
  // The directories really exist, so a failure to open them cannot be mistaken for the size check.
  auto plan = validate_shell_request(r, session_, std::nullopt);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().code, "shell_cwd_too_large");
  // This error carries no limits in its details, unlike the one for an oversized command.
  EXPECT_FALSE(plan.error().details.has_value());
}

}  // namespace
}  // namespace zarim
