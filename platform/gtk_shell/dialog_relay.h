#pragma once
// A DialogProvider for worker threads: the dialog is shown on the main thread
// and the worker waits for a one-shot answer. An answer that can no longer
// arrive (the job or its completion dropped, the loop stopped) is
// "native_dialog_failed", never a hang.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs/dialog_provider.h"
#include "platform/gtk_shell/main_thread.h"

namespace zarim {

// Native dialogs as the main thread starts them. Each completion is called at
// most once; dropping it uncalled means the answer is lost.
class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  virtual void show_message(const MessageDialogSpec& spec, std::function<void(bool)> done) = 0;
  virtual void pick_folder(const FolderPickerSpec& spec,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // Closes every dialog still shown, each answered as its cancel button
  // would answer it (a no; no folder). Main thread.
  virtual void decline_open() {}
};

class DialogRelay : public DialogProvider {
 public:
  DialogRelay(std::shared_ptr<MainThread> main_thread, std::shared_ptr<NativeDialogs> dialogs);
  ~DialogRelay() override;

  Result<bool> show_message(const MessageDialogSpec& spec) override;
  Result<std::optional<std::string>> pick_folder(const FolderPickerSpec& spec) override;

  // Refuses later dialogs with the lost-answer error. On the main thread,
  // every dialog still shown is closed first, answered as its cancel button
  // would answer it (the program is ending: nobody is left to answer it);
  // any caller still waiting then gets the lost-answer error. Called when the
  // window goes and when the event loop has ended.
  void shut_down();

 private:
  struct Pending;
  template <class T>
  Result<T> relay(std::function<void(std::function<void(T)>)> start);

  std::shared_ptr<MainThread> main_thread_;
  std::shared_ptr<NativeDialogs> dialogs_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Pending>> pending_;
};

}  // namespace zarim
