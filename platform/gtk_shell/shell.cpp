#include "platform/gtk_shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "desktop/src/api/dispatcher.h"
#include "platform/gtk_shell/bridge_script.h"
#include "platform/gtk_shell/gpu_render_node.h"
#include "platform/gtk_shell/invoke_key.h"
#include "platform/gtk_shell/page_replies.h"

namespace zarim {

// ---- builder ---------------------------------------------------------------------

Result<ShellBuilder> ShellBuilder::create() {
  ZARIM_ASSIGN_OR_RETURN(SecretString key, make_invoke_key());
  ShellBuilder b;
  b.key_ = std::move(key);
  return b;
}

ShellBuilder& ShellBuilder::plugin(std::shared_ptr<ShellPlugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_created(WindowCreatedHook hook) {
  window_created_.push_back(std::move(hook));
  return *this;
}

Result<std::unique_ptr<ShellApp>> ShellBuilder::build(ShellConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return new_api_error("display_unavailable", "GTK could not open a display.");
  }
  auto app = std::unique_ptr<ShellApp>(new ShellApp());
  app->bridge_script_ = bridge_user_script(key_.view());
  app->gate_ = std::make_unique<IpcGate>(std::move(key_), config.permissions);
  app->config_ = std::move(config);
  app->plugins_ = std::move(plugins_);
  app->setup_ = std::move(setup_);
  app->window_event_ = std::move(window_event_);
  app->invoke_ = std::move(invoke_);
  app->window_created_ = std::move(window_created_);
  app->main_thread_ = std::make_shared<GtkMainThread>();
  app->replies_ = std::make_shared<PageReplies>(app->main_thread_, app->config_.reply_observer);
  for (auto& p : app->plugins_) p->attach(*app);
  return app;
}

// ---- signal glue ------------------------------------------------------------------

struct ShellApp::Signals {
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse r;
    if (app->config_.assets) {
      r = app->config_.assets(uri ? uri : "");
    } else {
      r.status = 404;
    }
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    if (!r.content_type.empty()) {
      webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    if (app->config_.start_trace) app->trace(std::string("served ") + (uri ? uri : ""));
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // The value is read, never kept or made: it lives in WebKit's own context.
  static void ipc(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;  // not a request: nobody to answer
    // As bytes: a NUL inside the message is part of it, not its end.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (bytes == nullptr) return;
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string posted = text != nullptr ? std::string(text, size) : std::string();
    g_bytes_unref(bytes);
    static_cast<ShellApp*>(data)->on_ipc_message(posted);
  }

  // Page alert, confirm and prompt show nothing: only the native side opens
  // dialogs. A confirm is answered no; leaving the page is allowed.
  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
      default:
        break;
    }
    return TRUE;
  }

  // No second window: the page's window.open and target links open nothing.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    std::fprintf(stderr, "zarim-code: the web content process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                      : "terminated");
    static_cast<ShellApp*>(data)->on_web_process_ended();
  }

  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    std::fprintf(stderr, "zarim-code: the page %s could not be loaded: %s\n", uri != nullptr ? uri : "",
                 error != nullptr ? error->message : "unknown error");
    return FALSE;
  }

  // SIGTERM, SIGINT and SIGHUP close the window, as the user would: the
  // session's authorities are revoked and the program ends through its one
  // orderly exit.
  static gboolean stop_requested(gpointer data) {
    static_cast<ShellApp*>(data)->close_main_window();
    return G_SOURCE_CONTINUE;
  }

  static void destroyed(GtkWidget*, gpointer data) { static_cast<ShellApp*>(data)->on_window_destroyed(); }
};

// ---- the application ------------------------------------------------------------------

namespace {

// The window manager is handed the icon at the sizes it draws window icons
// at, largest first, each halved from the one before. Handed the full-size
// image, the toolkit converts and sends every pixel of it to the display
// server as the window is shown: hundreds of milliseconds of the main thread
// while the page is starting.
constexpr int kLargestWindowIcon = 256;
constexpr int kSmallestWindowIcon = 16;

GList* window_icon_sizes(const WindowIcon& icon) {
  GdkPixbuf* full = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
  GList* list = nullptr;
  GdkPixbuf* previous = GDK_PIXBUF(g_object_ref(full));
  int width = icon.width;
  int height = icon.height;
  while (width > kSmallestWindowIcon && height > kSmallestWindowIcon) {
    if (width <= kLargestWindowIcon && height <= kLargestWindowIcon) list = g_list_append(list, g_object_ref(previous));
    width /= 2;
    height /= 2;
    GdkPixbuf* next = gdk_pixbuf_scale_simple(previous, width, height, GDK_INTERP_BILINEAR);
    g_object_unref(previous);
    previous = next;
  }
  list = g_list_append(list, previous);
  g_object_unref(full);
  return list;
}

}  // namespace

ShellApp::~ShellApp() {
  for (auto& p : plugins_) p->shut_down();
  // A page ending while the window is torn down here is not reloaded.
  if (web_view_ != nullptr) g_signal_handlers_disconnect_by_data(web_view_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (replies_ != nullptr) replies_->detach();
}

std::shared_ptr<ShellPlugin> ShellApp::plugin(std::string_view name) const {
  for (const auto& p : plugins_) {
    if (p->name() == name) return p;
  }
  return nullptr;
}

void ShellApp::trace(std::string_view step) const {
  if (config_.start_trace) config_.start_trace(step);
}

Status ShellApp::run() {
  // From the start: one that arrives before the loop runs closes the window
  // as soon as it does. Once the loop has ended the sources are gone and the
  // default actions are back, so another signal during the exit ends it.
  guint on_signal[] = {g_unix_signal_add(SIGTERM, &Signals::stop_requested, this),
                       g_unix_signal_add(SIGINT, &Signals::stop_requested, this),
                       g_unix_signal_add(SIGHUP, &Signals::stop_requested, this)};
  struct RemoveSources {
    guint* ids;
    std::size_t count;
    ~RemoveSources() {
      for (std::size_t i = 0; i < count; ++i) g_source_remove(ids[i]);
    }
  } remove_sources{on_signal, std::size(on_signal)};
  if (setup_) ZARIM_TRY(setup_(*this));
  trace("setup-done");
  create_window();
  for (auto& hook : window_created_) hook(*this);
  trace("window-created");
  std::string start = std::string(kPrivateOrigin) + config_.window.start_path;
  webkit_web_view_load_uri(web_view_, start.c_str());
  trace("page-requested");
  gtk_widget_show_all(GTK_WIDGET(window_));
  trace("window-mapped");
  gtk_window_present(window_);
  trace("window-shown");
  // The icon is made while the web view's processes start: the main thread
  // only waits for them then, and the page needs nothing of it.
  if (config_.icon && config_.icon->rgba != nullptr) {
    icon_source_ = g_idle_add(+[](gpointer data) -> gboolean {
      auto* app = static_cast<ShellApp*>(data);
      app->icon_source_ = 0;
      if (app->window_ != nullptr) {
        GList* icons = window_icon_sizes(*app->config_.icon);
        gtk_window_set_icon_list(app->window_, icons);
        g_list_free_full(icons, g_object_unref);
        app->trace("window-icon-set");
      }
      return G_SOURCE_REMOVE;
    }, this);
  }
  if (config_.start_trace) {
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
      static_cast<ShellApp*>(data)->trace("loop-entered");
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }
  gtk_main();
  if (icon_source_ != 0) g_source_remove(icon_source_);
  icon_source_ = 0;
  main_thread_->close();
  for (auto& p : plugins_) p->shut_down();
  return ok_status();
}

void ShellApp::create_window() {
  WebKitWebsiteDataManager* data = nullptr;
  if (config_.webview_data_dir) {
    data = webkit_website_data_manager_new(
        "base-data-directory", config_.webview_data_dir->c_str(), "base-cache-directory",
        config_.webview_cache_dir ? config_.webview_cache_dir->c_str() : config_.webview_data_dir->c_str(),
        nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  // Must precede the first web process.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, std::string(kPrivateScheme).c_str(), &Signals::serve,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPrivateScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(kIpcHandlerName);
  // Without reply: answers go back through PageReplies, so that no JavaScript
  // value of the shell's making ever reaches WebKit.
  std::string signal = "script-message-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&Signals::ipc), this);
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  std::string allow = std::string(kPrivateOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (page_facts_) {
    const std::string facts = page_facts_script(*page_facts_);
    WebKitUserScript* facts_script = webkit_user_script_new(
        facts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        allow_list, nullptr);
    webkit_user_content_manager_add_script(content, facts_script);
    webkit_user_script_unref(facts_script);
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", config_.window.developer_tools ? TRUE : FALSE,
      "javascript-can-open-windows-automatically", FALSE, "enable-write-console-messages-to-stdout",
      FALSE, nullptr);
  // GL without a GPU is a software rasteriser compiling its shaders during the
  // first frames; the interface is text and boxes, which the CPU painter does
  // at once. With a GPU, WebKit's default stands.
  if (!gpu_render_node_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    trace("painting-without-gl");
  }

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  replies_->attach(web_view_);
  g_object_unref(context);
  g_signal_connect(web_view_, "script-dialog", G_CALLBACK(&Signals::script_dialog), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(&Signals::create), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(&Signals::web_process_terminated), this);
  g_signal_connect(web_view_, "load-failed", G_CALLBACK(&Signals::load_failed), this);

  const WindowSpec& w = config_.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, w.resizable ? TRUE : FALSE);
  if (w.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&Signals::destroyed), this);
}

namespace {

// Shown in place of the page when it keeps ending: a page outside the private
// origin, so it has no bridge and asks nothing of the native side.
constexpr const char* kPageKeepsEndingHtml = R"HTML(<!doctype html>
<html lang="ru"><head><meta charset="UTF-8"><title>zarim Code</title>
<style>body{font:15px/1.5 system-ui,sans-serif;margin:48px;color:#1d1f2b;background:#f6f7fb}
h1{font-size:22px}</style></head><body>
<h1>Страница приложения перестала работать</h1>
<p>Процесс, который показывает интерфейс, завершился несколько раз подряд, и страница больше не
перезагружается сама. Закройте окно и запустите zarim Code снова; разрешения этого сеанса будут
отозваны при закрытии.</p>
<p>Если это повторяется, запустите программу из терминала: в её выводе указана причина.</p>
</body></html>)HTML";

// More endings than this within the interval stop the reloads: a page that
// ends as soon as it loads would otherwise be reloaded for ever.
constexpr std::size_t kPageRestartsAllowed = 3;
constexpr gint64 kPageRestartIntervalUs = 60 * G_USEC_PER_SEC;

}  // namespace

void ShellApp::on_web_process_ended() {
  // Nothing of the program ends the page while its window is open: whatever
  // ended it, the window would stay frozen on its last frame.
  if (window_ == nullptr || web_view_ == nullptr) return;
  gint64 now = g_get_monotonic_time();
  std::erase_if(page_restarts_, [now](gint64 at) { return now - at > kPageRestartIntervalUs; });
  if (page_restarts_.size() >= kPageRestartsAllowed) {
    std::fprintf(stderr, "zarim-code: the page ended %zu times within a minute; it is not reloaded again\n",
                 page_restarts_.size() + 1);
    webkit_web_view_load_html(web_view_, kPageKeepsEndingHtml, "about:blank");
    return;
  }
  page_restarts_.push_back(now);
  std::string start = std::string(kPrivateOrigin) + config_.window.start_path;
  webkit_web_view_load_uri(web_view_, start.c_str());
}

void ShellApp::close_main_window() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void ShellApp::on_window_destroyed() {
  window_ = nullptr;
  web_view_ = nullptr;
  replies_->detach();
  // The program is ending: a worker waiting for a dialog gets its lost
  // answer now rather than holding up the revocation below, which waits for
  // running work.
  for (auto& p : plugins_) p->shut_down();
  if (window_event_) window_event_(*this, config_.window.label, WindowEvent::kDestroyed);
  gtk_main_quit();
}

void ShellApp::on_ipc_message(std::string_view posted) {
  std::optional<IpcRequest> request = split_ipc_request(posted);
  if (!request) return;  // no id: not the bridge's, and no way to answer it
  Resolver resolver = replies_->resolver(std::string(request->id));
  std::optional<IpcMessage> message = parse_ipc_message(request->message);
  if (config_.start_trace && message) trace("ipc " + message->cmd);
  const gchar* uri = web_view_ != nullptr ? webkit_web_view_get_uri(web_view_) : nullptr;
  GateVerdict verdict = gate_->admit(message, uri != nullptr ? uri : "");
  if (!verdict.admitted) {
    resolver.reject_text(verdict.refusal);
    return;
  }
  if (message->args_refusal) {
    resolver.reject_text(*message->args_refusal);
    return;
  }
  ShellInvocation inv{std::move(message->cmd), std::move(message->args), std::move(resolver),
                      std::move(verdict.permission)};
  route(std::move(inv));
}

void ShellApp::route(ShellInvocation inv) {
  if (auto key = split_plugin_command(inv.command)) {
    std::shared_ptr<ShellPlugin> target = plugin(key->plugin);
    std::string command(key->command);
    if (target != nullptr && target->invoke(command, inv)) return;
    inv.resolver.reject_text(command_not_found_text(inv.command));
    return;
  }
  if (invoke_) {
    invoke_(*this, std::move(inv));
    return;
  }
  inv.resolver.reject_text(command_not_found_text(inv.command));
}

}  // namespace zarim
