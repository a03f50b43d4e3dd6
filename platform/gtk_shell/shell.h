#pragma once
// The desktop shell on GTK 3 + WebKitGTK: one window whose webview shows the
// embedded web interface from the private scheme, the IPC bridge, plugins,
// hooks, managed values and the event loop.
//
// Order of life: ShellBuilder::create draws the invoke key; plugins and hooks
// are registered; build() takes the configuration; run() runs the set-up hook,
// opens the window, and runs the event loop until the main window is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/src/lib/result.h"
#include "platform/gtk_shell/gtk_main_thread.h"
#include "platform/gtk_shell/ipc_gate.h"
#include "platform/gtk_shell/shell_plugin.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zarim {

struct WindowSpec {
  std::string label = std::string(kMainWindowLabel);
  std::string title;
  int width = 1440;
  int height = 920;
  int min_width = 980;
  int min_height = 680;
  bool centered = true;
  bool resizable = true;
  bool developer_tools = false;
  std::string start_path = "/";  // under the private origin
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request of the private scheme, given its full URI.
using AssetServer = std::function<AssetResponse(std::string_view uri)>;

struct WindowIcon {
  int width = 0;
  int height = 0;
  const unsigned char* rgba = nullptr;  // width * height * 4 bytes, static
};

struct ShellConfig {
  WindowSpec window;
  AssetServer assets;
  PermissionCheck permissions;
  std::optional<WindowIcon> icon;
  // Where the webview keeps its own storage and cache; ephemeral when unset.
  std::optional<std::string> webview_data_dir;
  std::optional<std::string> webview_cache_dir;
  // Told each step of start-up as it is reached ("setup-done",
  // "window-created", "page-requested", "loop-entered", "served <uri>" for
  // each response of the private scheme); a test build times them. Unset in
  // the shipped program.
  std::function<void(std::string_view step)> start_trace;
  // Told each answer once the page has run it (see PageReplies); a test
  // build reads the answers to posts that no invoke() waits for. Unset in the
  // shipped program.
  std::function<void(std::string_view id, std::string_view reply, bool settled)> reply_observer;
};

enum class WindowEvent { kDestroyed };

class ShellApp;
class PageReplies;
using SetupHook = std::function<Status(ShellApp&)>;
using WindowEventHook = std::function<void(ShellApp&, std::string_view label, WindowEvent)>;
using InvokeHandler = std::function<void(ShellApp&, ShellInvocation)>;
using WindowCreatedHook = std::function<void(ShellApp&)>;

class ShellBuilder {
 public:
  // Draws the invoke key; fails only when the entropy source does.
  static Result<ShellBuilder> create();

  ShellBuilder& plugin(std::shared_ptr<ShellPlugin> plugin);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& on_window_event(WindowEventHook hook);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  // Runs after the window and webview exist and before the page loads.
  ShellBuilder& on_window_created(WindowCreatedHook hook);

  // Initialises GTK; fails when no display can be opened.
  Result<std::unique_ptr<ShellApp>> build(ShellConfig config);

 private:
  ShellBuilder() = default;
  SecretString key_;
  std::vector<std::shared_ptr<ShellPlugin>> plugins_;
  SetupHook setup_;
  WindowEventHook window_event_;
  InvokeHandler invoke_;
  std::vector<WindowCreatedHook> window_created_;
};

class ShellApp {
 public:
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Runs set-up, opens the window and runs the event loop until the window
  // is gone. Returns set-up's failure without opening anything.
  Status run();

  // Managed values, one per type. A second value of a type is discarded
  // (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(managed_mutex_);
    return managed_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(managed_mutex_);
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The window labelled "main" while it exists, else nullptr. Main thread.
  GtkWindow* main_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  const std::shared_ptr<GtkMainThread>& main_thread() const { return main_thread_; }
  const ShellConfig& config() const { return config_; }
  std::shared_ptr<ShellPlugin> plugin(std::string_view name) const;

  // Closes the main window (as the user closing it would).
  void close_main_window();

  // The start's facts for the application's page (JSON; see
  // page_facts_script), given before the window is made (the set-up hook).
  // Without them the page finds no such object.
  void set_page_facts(std::string facts_json) { page_facts_ = std::move(facts_json); }

 private:
  friend class ShellBuilder;
  ShellApp() = default;
  struct Signals;

  void create_window();
  void on_ipc_message(std::string_view posted);
  void trace(std::string_view step) const;
  void route(ShellInvocation invocation);
  void on_window_destroyed();
  // Reloads the page whose web process ended, or says why it is not reloaded.
  void on_web_process_ended();

  ShellConfig config_;
  std::unique_ptr<IpcGate> gate_;
  std::string bridge_script_;
  std::optional<std::string> page_facts_;
  std::vector<std::shared_ptr<ShellPlugin>> plugins_;
  SetupHook setup_;
  WindowEventHook window_event_;
  InvokeHandler invoke_;
  std::vector<WindowCreatedHook> window_created_;
  std::shared_ptr<GtkMainThread> main_thread_;
  std::shared_ptr<PageReplies> replies_;

  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  unsigned icon_source_ = 0;       // the idle source that sets the window icon, until it has run
  std::vector<std::int64_t> page_restarts_;  // monotonic microseconds of recent page reloads

  mutable std::mutex managed_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

}  // namespace zarim
