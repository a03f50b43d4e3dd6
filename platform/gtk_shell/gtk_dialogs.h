#pragma once
// Native dialogs on GTK: a message dialog with two custom buttons and the
// folder chooser. Main thread only; DialogRelay brings callers here.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gtk_shell/dialog_relay.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace zarim {

class GtkNativeDialogs : public NativeDialogs {
 public:
  // `main_window` returns the window labelled "main" while it exists, else
  // nullptr. Every dialog, the folder picker included, is modal to it and
  // opens centred over it when it is there; without it a dialog stands alone.
  explicit GtkNativeDialogs(std::function<GtkWindow*()> main_window);

  void show_message(const MessageDialogSpec& spec, std::function<void(bool)> done) override;
  void pick_folder(const FolderPickerSpec& spec,
                   std::function<void(std::optional<std::string>)> done) override;
  void decline_open() override;

  // The dialogs shown and not yet gone (each leaves the list as it is
  // finalized).
  struct Shown {
    std::vector<void*> objects;  // GObject*
  };

 private:
  GtkWindow* parent() const;

  std::function<GtkWindow*()> main_window_;
  std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
};

// A message dialog asks to approve something. It takes no answer from the
// keyboard or the mouse until it has been on screen and in front for this
// long, each time it comes to the front: a key or a click meant for the window
// under it is never taken as the answer. Answers given by the program itself
// (gtk_dialog_response) are not held back.
inline constexpr std::chrono::milliseconds kApprovalArmDelay{700};

// Whether a message dialog of GtkNativeDialogs takes the user's answer yet.
// Main thread.
bool approval_dialog_armed(GtkWidget* dialog);

// GTK reads "_" in button labels as a mnemonic marker; this keeps them literal.
std::string literal_button_label(std::string_view label);

}  // namespace zarim
