#include "platform/gtk_shell/gtk_dialogs.h"

#include <gtk/gtk.h>

namespace zarim {

namespace {

template <class F>
void drop_closure(gpointer data, GClosure*) {
  delete static_cast<F*>(data);
}

using MessageDone = std::function<void(bool)>;
using FolderDone = std::function<void(std::optional<std::string>)>;

// Set on a dialog once it has its answer: it is being closed, and is never
// answered again.
constexpr const char* kAnsweredKey = "zarim-answered";

// Kept in `shown` until the dialog is finalized.
void track(const std::shared_ptr<GtkNativeDialogs::Shown>& shown, GObject* dialog) {
  shown->objects.push_back(dialog);
  g_object_weak_ref(
      dialog,
      [](gpointer data, GObject* gone) {
        auto* holder = static_cast<std::shared_ptr<GtkNativeDialogs::Shown>*>(data);
        std::erase((*holder)->objects, static_cast<void*>(gone));
        delete holder;
      },
      new std::shared_ptr<GtkNativeDialogs::Shown>(shown));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  g_object_set_data(G_OBJECT(dialog), kAnsweredKey, GINT_TO_POINTER(1));
  auto* done = static_cast<MessageDone*>(data);
  // Only the accept button is a yes; Cancel, Escape and closing are a no.
  bool accepted = response == GTK_RESPONSE_ACCEPT;
  MessageDone answer = std::move(*done);
  *done = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answer) answer(accepted);
}

void on_folder_response(GtkNativeDialog* chooser, gint response, gpointer data) {
  if (g_object_get_data(G_OBJECT(chooser), kAnsweredKey) != nullptr) return;
  g_object_set_data(G_OBJECT(chooser), kAnsweredKey, GINT_TO_POINTER(1));
  auto* done = static_cast<FolderDone*>(data);
  FolderDone answer = std::move(*done);
  *done = nullptr;
  std::optional<std::string> picked;
  bool lost = false;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      picked = std::string(name);
      g_free(name);
    } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser))) {
      picked = std::string(uri);  // not local: its URI, which never starts with "/"
      g_free(uri);
    } else {
      lost = true;
    }
  }
  gtk_native_dialog_destroy(chooser);
  g_object_unref(chooser);  // the reference held while it was shown
  if (answer && !lost) answer(std::move(picked));
}

// The arming of one approval dialog, kept on the dialog itself.
struct Arming {
  GtkWidget* buttons[2] = {nullptr, nullptr};
  guint timer = 0;
  bool armed = false;
};
constexpr const char* kArmingKey = "zarim-approval-arming";

Arming* arming_of(GtkWidget* dialog) { return static_cast<Arming*>(g_object_get_data(G_OBJECT(dialog), kArmingKey)); }

void drop_arming(gpointer data) {
  auto* arming = static_cast<Arming*>(data);
  if (arming->timer != 0) g_source_remove(arming->timer);
  delete arming;
}

void set_armed(Arming& arming, bool armed) {
  arming.armed = armed;
  for (GtkWidget* button : arming.buttons) gtk_widget_set_sensitive(button, armed ? TRUE : FALSE);
}

gboolean on_armed(gpointer data) {
  auto* arming = static_cast<Arming*>(data);
  arming->timer = 0;
  set_armed(*arming, true);
  return G_SOURCE_REMOVE;
}

// Counts the delay from now, unless it is running or over.
void start_arming(Arming& arming) {
  if (arming.armed || arming.timer != 0) return;
  arming.timer = g_timeout_add(static_cast<guint>(kApprovalArmDelay.count()), on_armed, &arming);
}

gboolean on_mapped(GtkWidget* dialog, GdkEvent*, gpointer data) {
  // Takes the keyboard as it appears, even with no window manager to give it.
  gtk_window_present(GTK_WINDOW(dialog));
  start_arming(*static_cast<Arming*>(data));
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  start_arming(*static_cast<Arming*>(data));
  return FALSE;
}

// Sent to the back, it waits the whole delay again when it comes back.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* arming = static_cast<Arming*>(data);
  if (arming->timer != 0) g_source_remove(arming->timer);
  arming->timer = 0;
  set_armed(*arming, false);
  return FALSE;
}

// Every key, Return and Escape included, is swallowed until armed.
gboolean on_key(GtkWidget*, GdkEvent*, gpointer data) { return static_cast<Arming*>(data)->armed ? FALSE : TRUE; }

}  // namespace

bool approval_dialog_armed(GtkWidget* dialog) {
  const Arming* arming = arming_of(dialog);
  return arming != nullptr && arming->armed;
}

std::string literal_button_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

GtkNativeDialogs::GtkNativeDialogs(std::function<GtkWindow*()> main_window)
    : main_window_(std::move(main_window)) {}

GtkWindow* GtkNativeDialogs::parent() const { return main_window_ ? main_window_() : nullptr; }

void GtkNativeDialogs::show_message(const MessageDialogSpec& spec, std::function<void(bool)> done) {
  GtkWindow* parent = this->parent();
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
      spec.kind == MessageDialogKind::kWarning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
      GTK_BUTTONS_NONE, "%s", spec.body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  // Over the window even where no window manager places it.
  if (parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  auto* arming = new Arming();
  arming->buttons[0] = gtk_dialog_add_button(GTK_DIALOG(dialog), literal_button_label(spec.accept_label).c_str(),
                                             GTK_RESPONSE_ACCEPT);
  arming->buttons[1] = gtk_dialog_add_button(GTK_DIALOG(dialog), literal_button_label(spec.cancel_label).c_str(),
                                             GTK_RESPONSE_CANCEL);
  // The first button answers Return, as an alert's first button does, once
  // the dialog is armed.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  set_armed(*arming, false);
  g_object_set_data_full(G_OBJECT(dialog), kArmingKey, arming, drop_arming);
  g_signal_connect(dialog, "map-event", G_CALLBACK(on_mapped), arming);
  g_signal_connect(dialog, "focus-in-event", G_CALLBACK(on_focus_in), arming);
  g_signal_connect(dialog, "focus-out-event", G_CALLBACK(on_focus_out), arming);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_key), arming);
  g_signal_connect(dialog, "key-release-event", G_CALLBACK(on_key), arming);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), FALSE);
  // Destroyed without a response, the closure's completion goes unanswered
  // and the waiting caller sees the answer as lost.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response),
                        new MessageDone(std::move(done)), drop_closure<MessageDone>, GConnectFlags(0));
  track(shown_, G_OBJECT(dialog));
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkNativeDialogs::pick_folder(const FolderPickerSpec& spec,
                                   std::function<void(std::optional<std::string>)> done) {
  // Over the main window, like every dialog; no starting folder, no filters.
  GtkWindow* parent = this->parent();
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      spec.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_folder_response),
                        new FolderDone(std::move(done)), drop_closure<FolderDone>, GConnectFlags(0));
  track(shown_, G_OBJECT(chooser));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkNativeDialogs::decline_open() {
  // Each is held while the list is walked: an answer closes its dialog.
  std::vector<GObject*> open;
  for (void* object : shown_->objects) open.push_back(G_OBJECT(g_object_ref(object)));
  for (GObject* dialog : open) {
    if (g_object_get_data(dialog, kAnsweredKey) == nullptr) {
      if (GTK_IS_DIALOG(dialog)) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      } else {
        g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
      }
    }
    g_object_unref(dialog);
  }
}

}  // namespace zarim
