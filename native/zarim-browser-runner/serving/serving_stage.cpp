#include "native/zarim-browser-runner/serving/serving_stage.h"

#include <gdk/gdkx.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "native/browser_link/pipe_setup.h"
#include "native/zarim-browser-runner/serving/main_loop.h"
#include "native/zarim-browser-runner/serving/parent_watchdog.h"
#include "native/zarim-browser-runner/serving/transport.h"

namespace zarim::browser_runner {
namespace {

// The window: created hidden; the page shows, resizes and hides it.
GtkWidget* build_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return nullptr;
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GdkGeometry minimum{};
  minimum.min_width = 640;
  minimum.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  // Closing the window is not how a session ends.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  return window;
}

// The display is the runner's own nested server, whose root cursor is X's
// "×"; a window that sets no cursor of its own shows its parent's, and the
// page's plain parts set none. They show the theme's arrow instead.
void show_arrow_on_root() {
  GdkDisplay* display = gdk_display_get_default();
  GdkCursor* arrow = display != nullptr ? gdk_cursor_new_from_name(display, "default") : nullptr;
  if (arrow == nullptr) return;
  gdk_window_set_cursor(gdk_get_default_root_window(), arrow);
  g_object_unref(arrow);
}

}  // namespace

std::optional<BrowserErrorCode> run_serving_stage(ConnectedRunner runner, const ServeArguments& arguments,
                                                  const ServingOptions& options) {
  // The accessibility bridge would look for a session bus the launcher hides.
  // Set while this is still the only thread.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // Core pointer events only, which is all the page needs. With XInput 2 a
  // motion or button event carries its device's axes, and GTK copies them
  // by the device's current number of axes: once that number grew after the
  // event (the nested server's pointer changing devices), a copy read past
  // the event's axes, and under load the runner ended on it.
  gdk_disable_multidevice();
  if (!gtk_init_check(nullptr, nullptr)) {
    // Said for the application's log: GTK itself says nothing here.
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "zarim-browser-runner: the display %s could not be opened\n",
                 display != nullptr ? display : "(none)");
    return BrowserErrorCode::kHostIoFailed;
  }
  show_arrow_on_root();
  GtkWidget* window = build_window();
  if (window == nullptr) return BrowserErrorCode::kHostIoFailed;
  struct WindowOwner {
    GtkWidget* window;
    ~WindowOwner() { gtk_widget_destroy(window); }
  } window_owner{window};

  auto made = init_host_state(options.make_page ? options.make_page(GTK_WINDOW(window)) : nullptr,
                              arguments.origin_pgid, options.origin_owned);
  if (const auto* code = std::get_if<BrowserErrorCode>(&made)) return *code;
  auto host = std::make_unique<RunnerHostState>(std::move(std::get<RunnerHostState>(made)));

  auto events = std::make_shared<HostEventQueue>();
  UniqueFd watchdog_socket;
  if (browser_link::duplicate_pipe_socket(runner.socket.get(), watchdog_socket) != BrowserErrorCode::kOk) {
    return BrowserErrorCode::kHostIoFailed;
  }
  // The main thread's own duplicate: after the loop it stops the transport's
  // reading, so a refused stop cannot leave the runner waiting on its peer.
  UniqueFd reading_cut;
  if (browser_link::duplicate_pipe_socket(runner.socket.get(), reading_cut) != BrowserErrorCode::kOk) {
    return BrowserErrorCode::kHostIoFailed;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);

  TransportContext transport_context;
  transport_context.events = events;
  transport_context.socket = std::move(runner.socket);
  transport_context.session = std::move(runner.session);
  transport_context.stop = stop;
  transport_context.origin_pgid = static_cast<pid_t>(arguments.origin_pgid);
  transport_context.origin_owned = options.origin_owned;
  auto transport_outcome = std::make_shared<ThreadOutcome>();
  auto transport = spawn_transport_thread(std::move(transport_context), transport_outcome);
  if (!transport) return BrowserErrorCode::kHostIoFailed;  // the duplicate closes here

  // The main thread's own view of the parent, for telling a lost parent from
  // a closed pipe once the transport has ended.
  const UniqueFd parent_check = open_parent_pidfd(arguments.parent_pid);
  WatchdogContext watchdog_context;
  watchdog_context.socket = std::move(watchdog_socket);
  watchdog_context.parent_pid = arguments.parent_pid;
  watchdog_context.parent_pidfd = open_parent_pidfd(arguments.parent_pid);
  watchdog_context.events = events;
  watchdog_context.stop = stop;
  auto watchdog_panicked = std::make_shared<bool>(false);
  auto watchdog = spawn_parent_watchdog(std::move(watchdog_context), watchdog_panicked);
  if (!watchdog) {
    transport->detach();
    return BrowserErrorCode::kHostIoFailed;
  }

  bool parent_lost = false;
  run_main_event_loop(*host, events, parent_lost);

  stop->store(true, std::memory_order_release);
  ::shutdown(reading_cut.get(), SHUT_RD);
  std::optional<BrowserErrorCode> code;
  if (parent_lost) {
    transport->join();
    watchdog->join();
    code = BrowserErrorCode::kAuthenticationFailed;
  } else {
    transport->join();
    if (transport_outcome->panicked) {
      watchdog->detach();
      code = BrowserErrorCode::kHostIoFailed;
    } else {
      if (transport_outcome->code != BrowserErrorCode::kOk) code = transport_outcome->code;
      // A parent that died closed the pipe on its way out: that is a lost
      // parent, whichever of the two threads saw it first.
      if (code == BrowserErrorCode::kHostIoFailed &&
          parent_exited_within(arguments.parent_pid, parent_check, std::chrono::milliseconds(200))) {
        code = BrowserErrorCode::kAuthenticationFailed;
      }
      watchdog->join();
      if (*watchdog_panicked) code = BrowserErrorCode::kHostIoFailed;
    }
  }
  host.reset();
  return code;
}

}  // namespace zarim::browser_runner
