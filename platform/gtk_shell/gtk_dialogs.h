#pragma once
// Native dialogs on GTK: a message dialog with two custom buttons and the
// folder chooser. Main thread only; DialogRelay brings callers here.

#include <functional>

#include "platform/gtk_shell/dialog_relay.h"

typedef struct _GtkWindow GtkWindow;

namespace zarim {

class GtkNativeDialogs : public NativeDialogs {
 public:
  // `main_window` returns the window labelled "main" while it exists, else
  // nullptr; message dialogs are attached to it when it is there. The folder
  // picker never has a parent.
  explicit GtkNativeDialogs(std::function<GtkWindow*()> main_window);

  void show_message(const MessageDialogSpec& spec, std::function<void(bool)> done) override;
  void pick_folder(const FolderPickerSpec& spec,
                   std::function<void(std::optional<std::string>)> done) override;

 private:
  std::function<GtkWindow*()> main_window_;
};

// GTK reads "_" in button labels as a mnemonic marker; this keeps them literal.
std::string literal_button_label(std::string_view label);

}  // namespace zarim
