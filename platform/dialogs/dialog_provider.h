#pragma once
// The seam to native dialogs. The GTK shell shows real ones on its main
// thread, every one over the main window while that window exists; tests and
// the IPC driver use the scripted provider. Callers run on blocking workers
// and wait for the answer; a lost answer is an error.

#include <optional>
#include <string>

#include "desktop/src/lib/result.h"

namespace zarim {

enum class MessageDialogKind { kWarning, kInfo };

struct MessageDialogSpec {
  std::string title;
  std::string body;
  MessageDialogKind kind = MessageDialogKind::kWarning;
  std::string accept_label;
  std::string cancel_label;
};

struct FolderPickerSpec {
  std::string title;
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // true when the user chose the accept button; false for cancel or close.
  virtual Result<bool> show_message(const MessageDialogSpec& spec) = 0;
  // The chosen folder's absolute path, or, for a choice that is not a local
  // folder, its URI (never starting with "/"); nullopt when cancelled.
  virtual Result<std::optional<std::string>> pick_folder(const FolderPickerSpec& spec) = 0;
};

// Error for a dialog whose answer never arrived (the window went away, the
// main loop stopped).
ApiError dialog_answer_lost_error();

}  // namespace zarim
