/*
 * Answers each dialog call from a queue filled beforehand and appends a JSON record of it to one
 * shared list, all under one mutex, so an answer must be queued before the call that is to use it.
 */
#include "platform/dialogs/scripted_dialogs.h"

namespace zarim {

void ScriptedDialogProvider::queue_dialog_answer(bool accept) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(accept);
}

void ScriptedDialogProvider::queue_picker_answer(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  picker_answers_.push_back(std::move(path));
}

Result<bool> ScriptedDialogProvider::show_message(const MessageDialogSpec& spec) {
  std::lock_guard lock(mutex_);
  Json rec = Json::object();
  rec["title"] = spec.title;
  rec["body"] = spec.body;
  rec["kind"] = spec.kind == MessageDialogKind::kWarning ? "warning" : "info";
  rec["buttons"] = Json::array({spec.accept_label, spec.cancel_label});
  shown_.push_back(std::move(rec));
  if (dialog_answers_.empty()) return false;  // nothing queued: cancelled
  bool answer = dialog_answers_.front();
  dialog_answers_.pop_front();
  return answer;
}

Result<std::optional<std::string>> ScriptedDialogProvider::pick_folder(const FolderPickerSpec& spec) {
  std::lock_guard lock(mutex_);
  Json rec = Json::object();
  rec["title"] = spec.title;
  rec["kind"] = "folder";
  shown_.push_back(std::move(rec));
  // The call does not wait for an answer: an empty queue gives an empty optional, the same value
  // as a queued std::nullopt.
  if (picker_answers_.empty()) return std::optional<std::string>();
  auto answer = std::move(picker_answers_.front());
  picker_answers_.pop_front();
  return answer;
}

std::vector<Json> ScriptedDialogProvider::take_shown() {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  // Swapped under the lock, so a record added by another thread is neither lost nor handed out
  // twice.
  out.swap(shown_);
  return out;
}

}  // namespace zarim
