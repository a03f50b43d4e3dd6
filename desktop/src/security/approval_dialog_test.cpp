/*
 * Checks that the native approval prompt turns the user's answer into a status: ok for an accepted
 * dialog, a denial with details for a refused one, and a separate error when no answer arrives.
 * Each test calls confirm(), which sends one fixed request through the app handle prepared in
 * SetUp, and varies just the dialog provider or its queued answer.
 */
#include "desktop/src/security/approval_dialog.h"

#include <gtest/gtest.h>

#include "platform/dialogs/scripted_dialogs.h"

namespace zarim {
namespace {

class FilesystemApproval : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.platform = std::make_shared<PlatformServices>();
    app_.platform->dialogs = dialogs_;
  }
  Status confirm() {
    // The 64 repeated characters have the length of a SHA-256 in hex and must come back unchanged
    // as actionSha256 in the denial's details.
    return confirm_filesystem_mutation(app_, "Delete exact file", "A local file deletion was requested.",
                                       "delete_workspace_file", "src/a.txt", std::string(64, 'a'));
  }

  std::shared_ptr<ScriptedDialogProvider> dialogs_ = std::make_shared<ScriptedDialogProvider>();
  AppHandle app_;
};

TEST_F(FilesystemApproval, AcceptShowsTheWarningDialog) {
  dialogs_->queue_dialog_answer(true);
  EXPECT_TRUE(confirm().ok());
  auto shown = dialogs_->take_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(json_dump(shown[0]),
            R"({"title":"zarim Code - native filesystem approval","body":"A local file deletion was requested.",)"
            R"("kind":"warning","buttons":["Delete exact file","Cancel"]})");
}

TEST_F(FilesystemApproval, CancelIsDeniedWithTheThreeFacts) {
  dialogs_->queue_dialog_answer(false);
  auto status = confirm();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(json_dump(api_error_to_json(status.error())),
            R"({"code":"native_approval_denied","details":{"action":"delete_workspace_file",)"
            R"("actionSha256":")" + std::string(64, 'a') + R"(","resource":"src/a.txt"},)"
            R"("message":"The filesystem mutation was cancelled in the native approval dialog."})");
}

// Fails both kinds of dialog with the lost-answer error, so neither a yes nor a no ever reaches
// the caller.
class LostAnswer : public DialogProvider {
 public:
  Result<bool> show_message(const MessageDialogSpec&) override { return dialog_answer_lost_error(); }
  Result<std::optional<std::string>> pick_folder(const FolderPickerSpec&) override {
    return dialog_answer_lost_error();
  }
};

TEST_F(FilesystemApproval, LostAnswerOrNoDialogsIsAnErrorNotApproval) {
  app_.platform->dialogs = std::make_shared<LostAnswer>();
  auto lost = confirm();
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), dialog_answer_lost_error());
  // A platform without a dialog provider must end in the same error, so that a prompt nobody saw
  // cannot count as consent.
  app_.platform->dialogs = nullptr;
  auto none = confirm();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), dialog_answer_lost_error());
}

}  // namespace
}  // namespace zarim
