#pragma once
// A DialogProvider that answers from queues and records what was shown, in
// order. Used by tests and by the IPC driver.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/json.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

class ScriptedDialogProvider : public DialogProvider {
 public:
  void queue_dialog_answer(bool accept);
  void queue_picker_answer(std::optional<std::string> path);

  Result<bool> show_message(const MessageDialogSpec& spec) override;
  Result<std::optional<std::string>> pick_folder(const FolderPickerSpec& spec) override;

  // What was shown since the last call, as JSON records:
  // {"title","body","kind":"warning"|"info","buttons":[accept,cancel]} or
  // {"title","kind":"folder"}; clears the record.
  std::vector<Json> take_shown();

 private:
  std::mutex mutex_;
  std::deque<bool> dialog_answers_;
  std::deque<std::optional<std::string>> picker_answers_;
  std::vector<Json> shown_;
};

}  // namespace zarim
