// Another client's window for the runner escape tests: "--window <marker>" a
// plain window, "--dialog <marker>" a message dialog whose OK is the focused
// button. It writes "<marker>.ready" once it has the keyboard focus, and
// "<marker>" when a key reaches the window (Return, for the dialog, answers
// OK), then exits.

#include <gtk/gtk.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string marker;

void write_marker(const std::string& path) { std::ofstream(path) << "1"; }

gboolean focused(GtkWidget*, GdkEvent*, gpointer) {
  write_marker(marker + ".ready");
  return FALSE;
}

gboolean key_pressed(GtkWidget*, GdkEventKey*, gpointer) {
  write_marker(marker);
  gtk_main_quit();
  return TRUE;
}

void answered(GtkDialog*, gint response, gpointer) {
  if (response == GTK_RESPONSE_OK) write_marker(marker);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 3;
  gtk_init(nullptr, nullptr);
  marker = argv[2];
  GtkWidget* window;
  if (std::strcmp(argv[1], "--dialog") == 0) {
    window = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL,
                                    "Allow the browser action?");
    gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_OK));
    g_signal_connect(window, "response", G_CALLBACK(answered), nullptr);
  } else {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    g_signal_connect(window, "key-press-event", G_CALLBACK(key_pressed), nullptr);
  }
  g_signal_connect(window, "focus-in-event", G_CALLBACK(focused), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
