// Another client's window for the runner escape tests: "--window <marker>" a
// plain window, "--dialog <marker>" a message dialog whose OK is the focused
// button. It writes "<marker>.ready" once it has the keyboard focus, and
// "<marker>" when a key reaches the window (Return, for the dialog, answers
// OK), then exits. "--sink <marker>" is the plain window that stays, writing
// "<marker>" at each key.
// Without a key: "--canvas <marker>" a window titled kCanvasTitle at the
// screen's origin filled with kCanvasColour, "--clipboard <marker>" the owner
// of PRIMARY and CLIPBOARD; each writes "<marker>.ready" once it is in place
// and stays until killed.

#include <gtk/gtk.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string marker;
bool stays = false;
constexpr const char* kCanvasTitle = "zarim escape canvas";
constexpr double kCanvasColour[3] = {0x12 / 255.0, 0x9a / 255.0, 0x56 / 255.0};  // #129a56

void write_marker(const std::string& path) { std::ofstream(path) << "1"; }

gboolean focused(GtkWidget*, GdkEvent*, gpointer) {
  write_marker(marker + ".ready");
  return FALSE;
}

gboolean key_pressed(GtkWidget*, GdkEventKey*, gpointer) {
  write_marker(marker);
  if (!stays) gtk_main_quit();
  return TRUE;
}

gboolean in_place(gpointer) {
  // Once the frame is drawn (or the selections owned), and the server has it.
  gdk_display_sync(gdk_display_get_default());
  write_marker(marker + ".ready");
  return G_SOURCE_REMOVE;
}

gboolean painted(GtkWidget*, cairo_t* cairo, gpointer) {
  cairo_set_source_rgb(cairo, kCanvasColour[0], kCanvasColour[1], kCanvasColour[2]);
  cairo_paint(cairo);
  g_idle_add(in_place, nullptr);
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
  if (std::strcmp(argv[1], "--clipboard") == 0) {
    for (GdkAtom selection : {GDK_SELECTION_PRIMARY, GDK_SELECTION_CLIPBOARD}) {
      gtk_clipboard_set_text(gtk_clipboard_get(selection), "the user's copied secret", -1);
    }
    g_idle_add(in_place, nullptr);
    gtk_main();
    return 0;
  }
  if (std::strcmp(argv[1], "--canvas") == 0) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kCanvasTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(painted), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
  }
  stays = std::strcmp(argv[1], "--sink") == 0;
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
