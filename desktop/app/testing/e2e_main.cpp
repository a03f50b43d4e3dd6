// zarim-code-e2e: the program built with test hooks, for the end-to-end test
// and the start-up benchmark. Never installed. Compared with zarim-code it
// serves a few extra pages under "/__e2e/" and one foreign-origin page,
// injects a readiness probe into the start page, and reports what happened
// as JSON (see write_report). The shipped program has none of this.
//
// Arguments: --out <report.json> [--screenshot <window.png>]
//            [--project <dir> [--workspace-screenshot <png>]] (open the folder
//                       through the page; native dialogs are answered as a
//                       user would: the picker with <dir>, alerts with their
//                       accept button)
//            [--layout <W>x<H> --project <dir> [--layout-shots <dir>]]
//                       (instead of the flow above: at a window of W x H,
//                       check that the start view's and the workspace's
//                       controls can be reached and clicked, photographing
//                       both views as start.png and workspace.png)
//            [--tour <W>x<H> --project <dir> [--layout-shots <dir>]
//                       [--export-dir <dir>] [--crash-at-approval]
//                       [--tour-browser] [--refuse-held]]
//                       (instead of the flow above: at a window of W x H,
//                       drive the tools a day's work uses, through the page
//                       (see tour_script); the folder picker of the support
//                       audit is answered with <dir> of --export-dir. With
//                       --crash-at-approval the process kills itself when
//                       the first approval dialog shows, as a crash would,
//                       after writing the report. With --tour-browser the
//                       tour also browses the site the project's "npmDev"
//                       preset serves, and reports where the session's
//                       window stands against the program's window
//                       ("browserWindows"), turns the wheel over that window
//                       when asked and ends the runner of the session kept
//                       open before the page's reload; the test's user clicks
//                       with the pointer where the page asks (XTEST); the
//                       page may ask the test's user to
//                       leave change approvals open for a while; the one
//                       held over the page's reload is then accepted, or
//                       cancelled with --refuse-held)
//            [--rounds <N> --project <dir> [--reload-after <K>]
//                       [--package-dir <dir>]]
//                       (instead of the flow above: N rounds of closing the
//                       folder, opening it from the recent list and asking
//                       to apply an edit of its README.md, the approval
//                       cancelled (see rounds_script); after round K the
//                       page is reloaded, and the reloaded page revokes
//                       every authority and imports the package in <dir>)
//            [--held <sound dir> --project <dir> --held-signal <path>]
//                       (instead of the flow above: open both folders, ask
//                       for the project's git status and, once <path> exists
//                       (the test has seen git wait on a mount that never
//                       answers), time calls through the page while it is
//                       held (see held_folder_script))
//            [--held-kind read] (with --held: the project is the folder of
//                       a mount that stops answering once <path> exists;
//                       its file is read and searched, it is closed while
//                       they wait, and the sound folder is opened, read and
//                       searched)
//            [--held-kind write] (with --held: the project is the folder of
//                       a mount that stops writing once <path> exists; a
//                       save of it is asked for, and once <path>.writing
//                       exists (the test has seen the write reach the
//                       mount) it is closed and the sound folder is opened
//                       and saved to)
//            [--held-kind reopen|reopen-beside|reopen-pending] (as write,
//                       through the page's controls: the project is closed and
//                       opened again from the recent list while its save
//                       waits, with the sound folder opened from it, read and
//                       saved to meanwhile for reopen-beside; for
//                       reopen-pending the mount answers nothing, and once
//                       <path>.reopening exists (the test has seen that
//                       opening wait on the mount) the sound folder is opened
//                       from the list while it waits; once <path>.returned
//                       exists (the test has let the write return) the
//                       project is shown again)
//            [--held-kind consent|consent-given] (with --held: the project
//                       is opened again by its saved path, and its consent
//                       dialog is left up; once it shows, the report is
//                       written ("consent") and "e2e: the consent dialog
//                       shows" logged; with consent-given it is accepted once
//                       <path> exists)
//            [--end-page] (end the page's web process once it is ready and
//                       report whether the page comes back)
//            [--hold-until <path>] (stay open until the path exists)
//            [--bench] (print "first-paint <ms>" and "interface-ready <ms>"
//                       relative to process start, then exit)
//            [--trace] (with --bench: also print "trace <ms> <step>" for each
//                       step of start-up, relative to process start)

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/app.h"
#include "desktop/app/testing/e2e_pages.h"
#include "desktop/app/testing/e2e_pointer.h"
#include "desktop/src/lib/inherited_descriptors.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/testing/proc_files.h"

namespace zarim::e2e {
namespace {

double process_millis() {
  // CLOCK_MONOTONIC since this process's start, from /proc/self/stat's start
  // time in clock ticks since boot.
  std::ifstream stat("/proc/self/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = content.rfind(')');
  std::string rest = content.substr(close + 2);
  // Field 22 overall is starttime; after ") " the state is field 3.
  std::istringstream fields(rest);
  std::string f;
  for (int i = 3; i <= 22; ++i) fields >> f;
  double start_s = std::stod(f) / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - start_s) * 1000.0;
}

// A window's box in root coordinates, as [x, y, width, height].
using Box = std::vector<int>;

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

template <typename T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
  return {reply, &std::free};
}

// The first viewable window titled `title` (WM_NAME) among the root's
// children and theirs (a window manager's frames), with its border;
// nullopt while there is none.
std::optional<Box> viewable_window_titled(xcb_connection_t* c, std::string_view title) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto children = [c](xcb_window_t window) {
    std::vector<xcb_window_t> found;
    if (auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr))) {
      const xcb_window_t* list = xcb_query_tree_children(tree.get());
      found.assign(list, list + xcb_query_tree_children_length(tree.get()));
    }
    return found;
  };
  std::vector<xcb_window_t> candidates = children(root);
  for (std::size_t i = 0, top = candidates.size(); i < top; ++i) {
    for (xcb_window_t child : children(candidates[i])) candidates.push_back(child);
  }
  for (xcb_window_t window : candidates) {
    auto name = owned(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr));
    if (!name || std::string_view(static_cast<const char*>(xcb_get_property_value(name.get())),
                                  xcb_get_property_value_length(name.get())) != title) {
      continue;
    }
    auto attributes = owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    auto at = owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
    if (!attributes || !geometry || !at || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const int border = geometry->border_width;
    return Box{at->dst_x - border, at->dst_y - border, geometry->width + 2 * border, geometry->height + 2 * border};
  }
  return std::nullopt;
}

// The contents of /proc/<pid>/<name>; empty once the process has gone.
std::string proc_file(pid_t pid, const char* name) {
  return zarim::testing::proc_text("/proc/" + std::to_string(pid) + "/" + name);
}

// Ends, as a crash would, the runner of the browser session `session_id`:
// the process group leader whose command line names the session.
int kill_runner_of(const std::string& session_id) {
  if (session_id.empty()) return 0;
  const std::string wanted = std::string("--session-id") + '\0' + session_id + '\0';
  int killed = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  if (!proc) return 0;
  while (dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 1) continue;
    if (proc_file(static_cast<pid_t>(pid), "cmdline").find(wanted) == std::string::npos) continue;
    if (getpgid(static_cast<pid_t>(pid)) != pid) continue;
    if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
  }
  return killed;
}

// Time for what the page painted to reach the X window before a screenshot.
constexpr guint kSettleMs = 600;

struct Run {
  std::string out_path;
  std::optional<std::string> screenshot_path;
  std::optional<std::string> hold_until;
  std::optional<std::string> project;
  std::optional<std::string> workspace_screenshot_path;
  std::optional<std::pair<int, int>> layout;
  std::optional<std::string> layout_shots;
  bool tour = false;
  bool crash_at_approval = false;
  bool tour_browser = false;
  bool tour_reloaded = false;
  // The tour's user leaves change approvals unanswered while this is set.
  bool hold_approvals = false;
  bool held_shown = false;
  bool held_answered = false;
  bool refuse_held = false;
  std::optional<std::string> export_dir;
  std::string layout_signal;
  bool end_page = false;
  int foreign_answered = 0;
  int rounds = 0;
  int rounds_reload_after = 0;
  int rounds_done = 0;
  bool rounds_reloaded = false;
  std::optional<std::string> package_dir;
  std::optional<std::string> held_sound;
  std::optional<std::string> held_signal;
  std::optional<std::string> held_kind;
  bool page_ended = false;
  bool bench = false;
  bool trace = false;
  // The display's own connection, while the browser session's window is
  // looked for.
  XcbConnection x_connection;
  ShellApp* app = nullptr;
  Json report = Json::object();
  bool finished = false;

  void write_report() {
    std::ofstream out(out_path + ".part");
    out << report.dump(2);
    out.close();
    std::filesystem::rename(out_path + ".part", out_path);
  }

  void finish() {
    if (finished) return;
    finished = true;
    if (!out_path.empty()) write_report();
    if (hold_until) {
      g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* run = static_cast<Run*>(data);
        if (!std::filesystem::exists(*run->hold_until)) return G_SOURCE_CONTINUE;
        run->app->close_main_window();
        return G_SOURCE_REMOVE;
      }, this);
      return;
    }
    app->close_main_window();
  }

  void screenshot(const std::string& path) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(app->main_window()));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    if (shot != nullptr) {
      gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
  }

  void next_after_start_view() {
    if (project) {
      webkit_web_view_evaluate_javascript(app->web_view(), "document.documentElement.dataset.e2eFlow = 'go';", -1,
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
      return;
    }
    to_bridge_page();
  }

  void to_bridge_page() { webkit_web_view_load_uri(app->web_view(), "zarim://localhost/__e2e/bridge.html"); }

  // The test's user: answers every native dialog that appears.
  gboolean answer_dialogs() {
    // Answering destroys a dialog: every window is held while the list is walked.
    GList* windows = gtk_window_list_toplevels();
    g_list_foreach(windows, [](gpointer window, gpointer) { g_object_ref(window); }, nullptr);
    for (GList* l = windows; l != nullptr; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (!gtk_widget_get_visible(w) || !GTK_IS_DIALOG(w)) continue;
      Json seen = Json::object();
      seen["title"] = gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : "";
      seen["transientForMain"] = gtk_window_get_transient_for(GTK_WINDOW(w)) == app->main_window();
      if (GTK_IS_FILE_CHOOSER(w)) {
        // First visit: go to the folder; a later visit chooses it once the
        // chooser has taken the folder in, which a loaded machine may take
        // well over one visit to do: answered before, it chooses another.
        const std::string title = seen["title"].get<std::string>();
        const std::string& target = export_dir && title.find("support audit") != std::string::npos ? *export_dir
                                    : package_dir && title.find("Instruction package") != std::string::npos
                                        ? *package_dir
                                        : *project;
        if (!g_object_get_data(G_OBJECT(w), "e2e-folder-set")) {
          g_object_set_data(G_OBJECT(w), "e2e-folder-set", GINT_TO_POINTER(1));
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), target.c_str());
          continue;
        }
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
        const std::string chosen_text = chosen ? chosen : "";
        g_free(chosen);
        if (chosen_text != target) continue;
        seen["kind"] = "folder";
        seen["chosen"] = chosen_text;
      } else if (GTK_IS_MESSAGE_DIALOG(w)) {
        gchar* text = nullptr;
        g_object_get(w, "text", &text, nullptr);
        seen["kind"] = "message";
        seen["body"] = text ? text : "";
        g_free(text);
        Json buttons = Json::array();
        // The dialogs put their buttons in the action area, which GTK 3 still keeps.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(w))));
        G_GNUC_END_IGNORE_DEPRECATIONS
        for (GList* c = children; c != nullptr; c = c->next) {
          if (GTK_IS_BUTTON(c->data)) buttons.push_back(gtk_button_get_label(GTK_BUTTON(c->data)));
        }
        g_list_free(children);
        seen["buttons"] = buttons;
        if (hold_approvals && seen["title"] == "zarim Code - native approval") {
          if (!held_shown) {
            held_shown = true;
            webkit_web_view_evaluate_javascript(app->web_view(), "document.documentElement.dataset.e2eHeld = 'shown';",
                                                -1, nullptr, nullptr, nullptr, nullptr, nullptr);
          }
          continue;
        }
        if (app->main_window() != nullptr) {
          seen["mainWindowUrgent"] = gtk_window_get_urgency_hint(app->main_window()) == TRUE;
        }
        if (held_kind && held_kind->starts_with("consent") && seen["title"] == "Открытие проекта") {
          if (g_object_get_data(G_OBJECT(w), "e2e-consent-seen") != nullptr) continue;
          g_object_set_data(G_OBJECT(w), "e2e-consent-seen", GINT_TO_POINTER(1));
          report["consent"] = seen;
          std::fprintf(stderr, "e2e: the consent dialog shows\n");
          if (*held_kind == "consent-given") accept_once_signalled(GTK_DIALOG(w));
          // The window closes once --hold-until's path exists.
          finish();
          continue;
        }
        if (crash_at_approval) {
          // The operation is admitted and waits for this answer: the process
          // ends here as a crash would end it, with nothing cleaned up.
          report["crashedAt"] = seen;
          write_report();
          kill(getpid(), SIGKILL);
        }
      } else {
        continue;
      }
      // The rounds cancel every change's approval; the tour cancels the one it
      // held when asked to.
      const bool approval = seen["title"] == "zarim Code - native approval";
      const bool held = approval && held_shown && !held_answered;
      if (held) held_answered = true;
      const bool cancel = approval && (rounds > 0 || (held && refuse_held));
      seen["answer"] = cancel ? "cancel" : "accept";
      report["dialogs"].push_back(seen);
      gtk_dialog_response(GTK_DIALOG(w), cancel ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    }
    g_list_free_full(windows, g_object_unref);
    return finished ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  // Accepts `dialog` once the held signal exists (the test has made the
  // project's mount stop answering).
  void accept_once_signalled(GtkDialog* dialog) {
    struct Wait {
      std::string signal;
      GtkDialog* dialog;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          auto* wait = static_cast<Wait*>(data);
          if (!std::filesystem::exists(wait->signal)) return G_SOURCE_CONTINUE;
          std::fprintf(stderr, "e2e: the consent is given\n");
          gtk_dialog_response(wait->dialog, GTK_RESPONSE_ACCEPT);
          return G_SOURCE_REMOVE;
        },
        new Wait{*held_signal, GTK_DIALOG(g_object_ref(dialog))},
        [](gpointer data) {
          auto* wait = static_cast<Wait*>(data);
          g_object_unref(wait->dialog);
          delete wait;
        });
  }

  void record_window() {
    GtkWindow* w = app->main_window();
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_get_position(w, &x, &y);
    GdkScreen* screen = gtk_window_get_screen(w);
    GdkRectangle monitor{};
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_screen_get_display(screen),
                                                               gtk_widget_get_window(GTK_WIDGET(w))),
                             &monitor);
    WebKitSettings* settings = webkit_web_view_get_settings(app->web_view());
    report["window"] = Json{{"title", gtk_window_get_title(w)},
                            {"width", width},
                            {"height", height},
                            {"x", x},
                            {"y", y},
                            {"screenWidth", monitor.width},
                            {"screenHeight", monitor.height},
                            {"developerExtras", webkit_settings_get_enable_developer_extras(settings) == TRUE}};
    if (screenshot_path) screenshot(*screenshot_path);
    // Ask for a size below the minimum; what the window ends up with is read
    // once the request has been handled.
    gtk_window_resize(w, 600, 400);
    g_timeout_add(400, [](gpointer data) -> gboolean {
      auto* run = static_cast<Run*>(data);
      int width = 0, height = 0;
      gtk_window_get_size(run->app->main_window(), &width, &height);
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(run->app->web_view()), &a);
      run->report["afterShrink"] = Json{{"width", width}, {"height", height},
                                       {"webviewWidth", a.width}, {"webviewHeight", a.height}};
      gtk_window_resize(run->app->main_window(), 1440, 920);
      g_timeout_add(300, [](gpointer data) -> gboolean {
        static_cast<Run*>(data)->next_after_start_view();
        return G_SOURCE_REMOVE;
      }, run);
      return G_SOURCE_REMOVE;
    }, this);
  }

  void shoot_layout(const char* name) {
    if (layout_shots) screenshot((std::filesystem::path(*layout_shots) / name).string());
  }

  // Resizes the window to the layout's size, then tells the page to begin
  // once the web view has that size and has painted at it.
  void start_layout(const char* key = "e2eLayout", const char* value = "start") {
    layout_signal = std::string("document.documentElement.dataset.") + key + " = '" + value + "';";
    gtk_window_resize(app->main_window(), layout->first, layout->second);
    g_timeout_add(50, [](gpointer data) -> gboolean {
      auto* run = static_cast<Run*>(data);
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(run->app->web_view()), &a);
      if (a.width != run->layout->first || a.height != run->layout->second) return G_SOURCE_CONTINUE;
      run->report["layoutWindow"] = Json{{"width", a.width}, {"height", a.height}};
      g_timeout_add(kSettleMs, [](gpointer data) -> gboolean {
        auto* run = static_cast<Run*>(data);
        webkit_web_view_evaluate_javascript(run->app->web_view(), run->layout_signal.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      }, run);
      return G_SOURCE_REMOVE;
    }, this);
  }

  // The layout run's stages; false when the stage is not one of them.
  bool on_layout_report(const std::string& stage, const Json& parsed) {
    if (stage == "interface-ready") {
      report["interface"] = parsed;
      start_layout();
    } else if (stage == "layout-start") {
      report[stage] = parsed["results"];
      g_timeout_add(kSettleMs, [](gpointer data) -> gboolean {
        auto* run = static_cast<Run*>(data);
        run->shoot_layout("start.png");
        webkit_web_view_evaluate_javascript(run->app->web_view(), "document.documentElement.dataset.e2eLayout = 'open';",
                                            -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      }, this);
    } else if (stage == "layout-workspace" || stage == "layout-failed") {
      report[stage] = parsed["results"];
      g_timeout_add(kSettleMs, [](gpointer data) -> gboolean {
        auto* run = static_cast<Run*>(data);
        run->shoot_layout("workspace.png");
        run->finish();
        return G_SOURCE_REMOVE;
      }, this);
    } else {
      return false;
    }
    return true;
  }

  // A photograph the tour asked for; the page waits to hear it was taken.
  struct Shot {
    Run* run;
    std::string name;
  };
  static void shot_taken(Shot* shot) {
    std::string script = "document.documentElement.dataset.e2eShot = " + Json(shot->name).dump() + ";";
    webkit_web_view_evaluate_javascript(shot->run->app->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    delete shot;
  }

  // Once the browser session's window is viewable on the display the program
  // draws on (its DISPLAY and XAUTHORITY), reports it, the program's window
  // (with its frame, if any) and the screen as "browserWindows", and tells
  // the page.
  gboolean measure_browser_windows() {
    if (!x_connection) {
      x_connection.reset(xcb_connect(nullptr, nullptr));
      if (xcb_connection_has_error(x_connection.get()) != 0) {
        report["browserWindows"] = Json{{"error", "the display cannot be reached"}};
        return browser_windows_measured();
      }
    }
    auto nested = viewable_window_titled(x_connection.get(), "zarim Code Browser Inspector");
    if (!nested) return G_SOURCE_CONTINUE;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(app->main_window())), &frame);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x_connection.get())).data;
    report["browserWindows"] = Json{{"nested", *nested},
                                    {"app", Box{frame.x, frame.y, frame.width, frame.height}},
                                    {"screen", Box{0, 0, screen->width_in_pixels, screen->height_in_pixels}}};
    return browser_windows_measured();
  }
  gboolean browser_windows_measured() {
    x_connection.reset();
    webkit_web_view_evaluate_javascript(app->web_view(), "document.documentElement.dataset.e2eWindows = 'measured';",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  // The web view's top left corner on the screen.
  std::pair<int, int> web_view_origin() {
    GtkWidget* view = GTK_WIDGET(app->web_view());
    GtkWidget* top = gtk_widget_get_toplevel(view);
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(view, top, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    return {ox + x, oy + y};
  }

  // True while a tooltip is shown, false when the web view has none to
  // show where the pointer is; nullopt while one is offered but not shown.
  std::optional<bool> tooltip_state() {
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      shown = shown || (gtk_widget_get_mapped(w) &&
                        gtk_window_get_type_hint(GTK_WINDOW(w)) == GDK_WINDOW_TYPE_HINT_TOOLTIP);
    }
    g_list_free(windows);
    if (shown) return true;
    if (!gtk_widget_get_has_tooltip(GTK_WIDGET(app->web_view()))) return false;
    return std::nullopt;
  }

  // A click the page asked for at its point (x, y); with `after_tooltip`,
  // once any tooltip the web view offers there has had its delay and shows.
  struct PointerClick {
    Run* run;
    std::string id;
    int x, y;
    bool after_tooltip;
  };
  static gboolean pointer_click_step(gpointer data) {
    auto* click = static_cast<PointerClick*>(data);
    Run* run = click->run;
    if (click->after_tooltip) {
      auto tooltip = run->tooltip_state();
      if (!tooltip) return G_SOURCE_CONTINUE;
      run->report["pointerTooltips"][click->id] = *tooltip;
    }
    const auto [ox, oy] = run->web_view_origin();
    const bool sent = pointer_click(ox + click->x, oy + click->y);
    run->report["pointerClicks"][click->id] = sent;
    std::string script = "document.documentElement.dataset.e2ePointer = " + Json(sent ? click->id : "failed").dump() + ";";
    webkit_web_view_evaluate_javascript(run->app->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    delete click;
    return G_SOURCE_REMOVE;
  }

  // The wheel turned over the browser session's window, once it is viewable.
  gboolean scroll_session_page() {
    XcbConnection c(xcb_connect(nullptr, nullptr));
    std::string said = "failed";
    if (xcb_connection_has_error(c.get()) == 0) {
      auto nested = viewable_window_titled(c.get(), "zarim Code Browser Inspector");
      if (!nested) return G_SOURCE_CONTINUE;
      const Box& b = *nested;
      if (pointer_wheel_down(b[0] + b[2] / 2, b[1] + b[3] / 2, 20)) said = "sent";
    }
    report["sessionScroll"] = said;
    std::string script = "document.documentElement.dataset.e2eScrolled = " + Json(said).dump() + ";";
    webkit_web_view_evaluate_javascript(app->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return G_SOURCE_REMOVE;
  }

  // The tour's stages: photographs on the page's request, the page's web
  // process ended once (the page is loaded again and goes on), the results.
  bool on_tour_report(const std::string& stage, const Json& parsed) {
    auto tell_page = [this](const std::string& script) {
      webkit_web_view_evaluate_javascript(app->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    };
    if (stage == "interface-ready") {
      report[tour_reloaded ? "interfaceAfterReload" : "interface"] = parsed;
      if (!tour_reloaded) {
        if (tour_browser) tell_page("document.documentElement.dataset.e2eBrowser = 'on';");
        start_layout("e2eTour", "start");
      } else {
        tell_page("document.documentElement.dataset.e2eTour = 'reloaded';");
      }
    } else if (stage == "tour-shot") {
      auto* shot = new Shot{this, parsed.value("name", "tour")};
      g_timeout_add(kSettleMs, [](gpointer data) -> gboolean {
        auto* shot = static_cast<Shot*>(data);
        // A dialog held open over the window leaves stale parts in a read-back
        // too: the web view renders the page then.
        if (!shot->name.starts_with("tour-browser") && !shot->run->hold_approvals) {
          shot->run->shoot_layout((shot->name + ".png").c_str());
          shot_taken(shot);
          return G_SOURCE_REMOVE;
        }
        // With a browser session open, a read-back of the X window comes out
        // with stale, upside-down parts: the page is photographed as the web
        // view renders it.
        webkit_web_view_get_snapshot(
            shot->run->app->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
              auto* shot = static_cast<Shot*>(data);
              cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
              if (surface != nullptr) {
                if (shot->run->layout_shots) {
                  cairo_surface_write_to_png(
                      surface, (std::filesystem::path(*shot->run->layout_shots) / (shot->name + ".png")).c_str());
                }
                cairo_surface_destroy(surface);
              }
              shot_taken(shot);
            },
            shot);
        return G_SOURCE_REMOVE;
      }, shot);
    } else if (stage == "tour-browser-windows") {
      g_timeout_add(50, [](gpointer data) -> gboolean { return static_cast<Run*>(data)->measure_browser_windows(); },
                    this);
    } else if (stage == "tour-pointer") {
      auto* click = new PointerClick{this, parsed.value("id", ""), parsed.value("x", 0), parsed.value("y", 0),
                                     parsed.value("afterTooltip", false)};
      g_timeout_add(50, pointer_click_step, click);
    } else if (stage == "tour-browser-scroll") {
      g_timeout_add(50, [](gpointer data) -> gboolean { return static_cast<Run*>(data)->scroll_session_page(); },
                    this);
    } else if (stage == "tour-hold-approvals") {
      hold_approvals = true;
      tell_page("document.documentElement.dataset.e2eHold = 'on';");
    } else if (stage == "tour-release-approvals") {
      hold_approvals = false;
    } else if (stage == "tour-before-reload") {
      report[stage] = parsed["results"];
      tour_reloaded = true;
      // A browser session left open ends while the page is away: its runner
      // goes as in a crash, and the page learns of it only once it is back.
      if (tour_browser) {
        const Json& site = report[stage]["browser"];
        report["runnersEnded"] = kill_runner_of(site.is_object() ? site.value("keptSession", "") : "");
      }
      webkit_web_view_terminate_web_process(app->web_view());
    } else if (stage == "tour-done" || stage == "tour-failed") {
      report[stage] = parsed["results"];
      finish();
    } else {
      return false;
    }
    return true;
  }

  // The first time the page is ready its web process is ended; the next time
  // shows that the page came back.
  bool on_end_page_report(const std::string& stage, const Json& parsed) {
    if (stage != "interface-ready" && stage != "interface-timeout") return false;
    if (!page_ended) {
      page_ended = true;
      report["interfaceBeforeEnd"] = parsed;
      webkit_web_view_terminate_web_process(app->web_view());
      return true;
    }
    report["interfaceAfterEnd"] = parsed;
    finish();
    return true;
  }

  // The answers to posts that no invoke() waits for, by their ids: the
  // bridge page's ("raw-…"), its frame's and the foreign page's. The foreign
  // page is told once both of its own have been run in it.
  void on_reply(std::string_view id, std::string_view reply, bool settled) {
    const bool foreign = id.starts_with("foreign-");
    if (!id.starts_with("raw-") && !id.starts_with("frame-") && !foreign) return;
    auto parsed = json_parse_keeping_duplicates(reply);
    report["rawReplies"][std::string(id)] = Json{{"reply", parsed ? *parsed : Json(std::string(reply))}, {"settled", settled}};
    if (foreign && ++foreign_answered == 2) {
      webkit_web_view_evaluate_javascript(app->web_view(), "document.documentElement.dataset.e2eAnswered = '2';", -1,
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // The rounds' stages; false when the stage is not one of them.
  bool on_rounds_report(const std::string& stage, const Json& parsed) {
    if (stage == "interface-ready") {
      report[rounds_reloaded ? "interfaceAfterReload" : "interface"] = parsed;
      Json order{{"from", rounds_done + 1},
                 {"to", rounds},
                 {"reloadAfter", rounds_reload_after},
                 {"reloaded", rounds_reloaded}};
      std::string script = "document.documentElement.dataset.e2eRounds = " + Json(order.dump()).dump() + ";";
      webkit_web_view_evaluate_javascript(app->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    } else if (stage == "round") {
      rounds_done = parsed.value("n", rounds_done);
      report["roundsDone"] = rounds_done;
    } else if (stage == "rounds-reload") {
      report["beforeReload"] = parsed["results"];
      rounds_reloaded = true;
      webkit_web_view_reload(app->web_view());
    } else if (stage == "rounds-done" || stage == "rounds-failed") {
      report[stage] = parsed["results"];
      finish();
    } else {
      return false;
    }
    return true;
  }

  void set_dataset(const std::string& name, const std::string& value) {
    const std::string script = "document.documentElement.dataset." + name + " = " + Json(value).dump() + ";";
    webkit_web_view_evaluate_javascript(app->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  // Tells the page `value` (e2eHeld) once the test has made the held signal
  // with `suffix`.
  void held_once_signalled(std::string_view suffix, std::string value) {
    struct Wait {
      Run* run;
      std::string signal;
      std::string value;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          auto* wait = static_cast<Wait*>(data);
          if (!std::filesystem::exists(wait->signal)) return G_SOURCE_CONTINUE;
          wait->run->set_dataset("e2eHeld", wait->value);
          return G_SOURCE_REMOVE;
        },
        new Wait{this, *held_signal + std::string(suffix), std::move(value)},
        [](gpointer data) { delete static_cast<Wait*>(data); });
  }

  // The held folder's stages; false when the stage is not one of them.
  bool on_held_report(const std::string& stage, const Json& parsed) {
    if (stage == "interface-ready") {
      report["interface"] = parsed;
      set_dataset("e2eSound", *held_sound);
      set_dataset("e2eProject", *project);
      if (held_kind) set_dataset("e2eHeldKind", *held_kind);
      set_dataset("e2eHeld", "go");
    } else if (stage == "held-asked") {
      held_once_signalled("", "stalled");
    } else if (stage == "held-writing") {
      held_once_signalled(".writing", "writing");
    } else if (stage == "held-reopening") {
      held_once_signalled(".reopening", "reopening");
    } else if (stage == "held-waiting") {
      held_once_signalled(".returned", "returned");
    } else if (stage == "held-saved") {
      // The held save answered: its words go to the log, for a failure's account.
      std::fprintf(stderr, "e2e: the held save answered: %s\n", parsed["results"].dump().c_str());
    } else if (stage == "held-consent-answered") {
      std::fprintf(stderr, "e2e: the opening answered: %s\n", parsed["results"].dump().c_str());
    } else if (stage == "held-done" || stage == "held-failed") {
      report[stage] = parsed["results"];
      finish();
    } else {
      return false;
    }
    return true;
  }

  void on_report(const std::string& text) {
    auto parsed = json_parse_keeping_duplicates(text);
    if (!parsed || !parsed->is_object()) return;
    std::string stage = parsed->value("stage", "");
    double at = process_millis();
    std::fprintf(stderr, "e2e: %.0f ms: %s\n", at, stage.c_str());
    if (held_sound && on_held_report(stage, *parsed)) return;
    if (tour && on_tour_report(stage, *parsed)) return;
    if (rounds > 0 && on_rounds_report(stage, *parsed)) return;
    if (layout && on_layout_report(stage, *parsed)) return;
    if (end_page && on_end_page_report(stage, *parsed)) return;
    if (stage == "dom-content-loaded" || stage == "native-answered" || stage.starts_with("frame ")) {
      // Moments of the page between its request and its first paint, for --trace.
      if (trace) std::printf("trace %.1f page %s\n", at, stage.c_str()), std::fflush(stdout);
    } else if (stage == "first-paint") {
      report["firstPaintMs"] = at;
      if (bench) std::printf("first-paint %.1f\n", at), std::fflush(stdout);
    } else if (stage == "interface-ready") {
      report["interfaceReadyMs"] = at;
      report["interface"] = *parsed;
      if (bench) {
        std::printf("interface-ready %.1f\n", at);
        std::fflush(stdout);
        finish();
        return;
      }
      g_timeout_add(kSettleMs, [](gpointer data) -> gboolean {
        static_cast<Run*>(data)->record_window();
        return G_SOURCE_REMOVE;
      }, this);
    } else if (stage == "workspace-opened") {
      report[stage] = (*parsed)["results"];
      // What the page has painted reaches the window a little later.
      g_timeout_add(kSettleMs, [](gpointer data) -> gboolean {
        auto* run = static_cast<Run*>(data);
        if (run->workspace_screenshot_path) run->screenshot(*run->workspace_screenshot_path);
        webkit_web_view_evaluate_javascript(run->app->web_view(), "document.documentElement.dataset.e2eShot = 'taken';",
                                            -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      }, this);
    } else if (stage == "workspace-reopened" || stage == "workspace-failed") {
      report[stage] = (*parsed)["results"];
      to_bridge_page();
    } else if (stage == "bridge" || stage == "frame") {
      report[stage] = (*parsed)["results"];
    } else if (stage == "foreign") {
      report[stage] = (*parsed)["results"];
      finish();
    }
  }
};

void serve_foreign(WebKitURISchemeRequest* request, gpointer) {
  TestPage page = foreign_test_page();
  GInputStream* stream = g_memory_input_stream_new_from_data(page.body.data(), page.body.size(), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.body.size()), "text/html");
  g_object_unref(stream);
}

void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  static_cast<Run*>(data)->on_report(text);
  g_free(text);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  std::fprintf(stderr, "e2e: load %d %s\n", static_cast<int>(event), webkit_web_view_get_uri(view));
  if (!static_cast<Run*>(data)->trace) return;
  static constexpr const char* kEvents[] = {"started", "redirected", "committed", "finished"};
  std::printf("trace %.1f load %s\n", process_millis(), kEvents[static_cast<int>(event) & 3]);
  std::fflush(stdout);
}

void window_created(Run& run, ShellApp& app) {
  run.app = &app;
  WebKitWebView* view = app.web_view();
  // Page console output goes to the log, for failing runs.
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler(content, "zarimTest");
  g_signal_connect(content, "script-message-received::zarimTest", G_CALLBACK(on_test_message), &run);
  std::string probe(readiness_probe_script());
  WebKitUserScript* script = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (run.trace) {
    // The page's own moments between its request and its interface ready, and
    // each of its first frames: where the trace shows the page's time going.
    WebKitUserScript* moments = webkit_user_script_new(
        R"JS(if (window.top === window && location.origin === "zarim://localhost") {
  const report = (stage) => window.webkit.messageHandlers.zarimTest.postMessage(JSON.stringify({ stage }));
  let n = 0;
  const tick = () => {
    report("frame " + ++n);
    if (n < 30) requestAnimationFrame(tick);
  };
  document.addEventListener("DOMContentLoaded", () => {
    report("dom-content-loaded");
    requestAnimationFrame(tick);
  });
  new MutationObserver((_, observer) => {
    if (!document.documentElement.dataset.nativeReady) return;
    report("native-answered");
    observer.disconnect();
  }).observe(document.documentElement, { attributes: true, attributeFilter: ["data-native-ready"] });
})JS",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, moments);
    webkit_user_script_unref(moments);
  }
  if (run.rounds > 0) {
    std::string rounds(rounds_script());
    WebKitUserScript* rounds_user_script = webkit_user_script_new(
        rounds.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, rounds_user_script);
    webkit_user_script_unref(rounds_user_script);
    run.report["dialogs"] = Json::array();
    // Looked for often: each round waits for two dialogs.
    g_timeout_add(50, [](gpointer data) -> gboolean { return static_cast<Run*>(data)->answer_dialogs(); }, &run);
  } else if (run.tour) {
    std::string tour(tour_script());
    WebKitUserScript* tour_user_script = webkit_user_script_new(tour.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, tour_user_script);
    webkit_user_script_unref(tour_user_script);
  } else if (run.layout) {
    std::string check(layout_check_script());
    WebKitUserScript* check_script = webkit_user_script_new(check.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, check_script);
    webkit_user_script_unref(check_script);
  }
  if (run.project && run.held_sound) {
    std::string held(held_folder_script());
    WebKitUserScript* held_script = webkit_user_script_new(held.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, held_script);
    webkit_user_script_unref(held_script);
    run.report["dialogs"] = Json::array();
    g_timeout_add(300, [](gpointer data) -> gboolean { return static_cast<Run*>(data)->answer_dialogs(); }, &run);
  } else if (run.project && run.tour) {
    run.report["dialogs"] = Json::array();
    g_timeout_add(300, [](gpointer data) -> gboolean { return static_cast<Run*>(data)->answer_dialogs(); }, &run);
  } else if (run.project && run.rounds == 0) {
    std::string flow(workspace_flow_script());
    WebKitUserScript* flow_script = webkit_user_script_new(flow.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, flow_script);
    webkit_user_script_unref(flow_script);
    run.report["dialogs"] = Json::array();
    g_timeout_add(300, [](gpointer data) -> gboolean { return static_cast<Run*>(data)->answer_dialogs(); }, &run);
  }
  webkit_web_context_register_uri_scheme(webkit_web_view_get_context(view), std::string(kForeignScheme).c_str(),
                                         serve_foreign, nullptr, nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);
  // No deadline of its own: on a loaded machine the first paint alone may
  // take over a minute under the sanitizers. The caller bounds the run.
}

void adjust(Run& run, ShellConfig& config) {
  config.reply_observer = [&run](std::string_view id, std::string_view reply, bool settled) {
    run.on_reply(id, reply, settled);
  };
  AssetServer real = config.assets;
  config.assets = [real](std::string_view uri) -> AssetResponse {
    std::string_view path = uri.substr(0, uri.find_first_of("?#"));
    constexpr std::string_view kOrigin = "zarim://localhost";
    if (path.starts_with(kOrigin)) path.remove_prefix(kOrigin.size());
    auto page = private_test_page(path);
    if (!page) return real(uri);
    // The test pages live under the application's own policy.
    AssetResponse r = real("zarim://localhost/");
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& h : r.headers) {
      if (h.first != "Content-Security-Policy" || page->content_type == "text/html") headers.push_back(h);
    }
    r.headers = std::move(headers);
    r.content_type = std::string(page->content_type);
    r.body = std::string(page->body);
    return r;
  };
}

}  // namespace
}  // namespace zarim::e2e

int main(int argc, char** argv) {
  // As the shipped program's main.
  if (zarim::keep_inherited_descriptors_from_programs() != 0) return 1;
  zarim::e2e::Run run;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--out") run.out_path = next();
    else if (a == "--screenshot") run.screenshot_path = next();
    else if (a == "--hold-until") run.hold_until = next();
    else if (a == "--project") run.project = next();
    else if (a == "--workspace-screenshot") run.workspace_screenshot_path = next();
    else if (a == "--layout-shots") run.layout_shots = next();
    else if (a == "--end-page") run.end_page = true;
    else if (a == "--export-dir") run.export_dir = next();
    else if (a == "--crash-at-approval") run.crash_at_approval = true;
    else if (a == "--tour-browser") run.tour_browser = true;
    else if (a == "--refuse-held") run.refuse_held = true;
    else if (a == "--rounds") run.rounds = std::atoi(next().c_str());
    else if (a == "--reload-after") run.rounds_reload_after = std::atoi(next().c_str());
    else if (a == "--package-dir") run.package_dir = next();
    else if (a == "--held") run.held_sound = next();
    else if (a == "--held-signal") run.held_signal = next();
    else if (a == "--held-kind") run.held_kind = next();
    else if (a == "--layout") {
      int width = 0, height = 0;
      if (std::sscanf(next().c_str(), "%dx%d", &width, &height) == 2) run.layout = std::pair{width, height};
    }
    else if (a == "--tour") {
      int width = 0, height = 0;
      if (std::sscanf(next().c_str(), "%dx%d", &width, &height) == 2) run.layout = std::pair{width, height};
      run.tour = true;
    }
    else if (a == "--bench") run.bench = true;
    else if (a == "--trace") run.trace = true;
  }
  zarim::AppOptions options;
  options.adjust_config = [&run](zarim::ShellConfig& config) { zarim::e2e::adjust(run, config); };
  options.window_created.push_back([&run](zarim::ShellApp& app) { zarim::e2e::window_created(run, app); });
  if (run.bench && run.trace) {
    options.start_trace = [](std::string_view step) {
      std::printf("trace %.1f %.*s\n", zarim::e2e::process_millis(), static_cast<int>(step.size()), step.data());
      std::fflush(stdout);
    };
  }
  zarim::run_app(options);
}
