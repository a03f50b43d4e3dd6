#include "native/zarim-browser-runner/src/webview/webview_session.h"

#include <unistd.h>

#include <string>

#include "native/browser_link/runner_notes.h"
#include "native/zarim-browser-runner/src/page/navigation_policy.h"
#include "native/zarim-browser-runner/src/run_loop/main_run_loop.h"

namespace zarim::browser_runner {

// The state the view's handlers reach through their user data. `loading` and
// `load_failed` follow the main frame's current load: WebKit reports a failed
// load as failed and then finished, and a refused navigation may report a
// failure without ever having started. `stalled_note` is the main loop's
// source that notes a load still unfinished after kStalledLoadSeconds (0:
// none).
struct ViewHandlers {
  runner::HostOrigins origins;
  PageFlags flags;
  bool loading = false;
  bool load_failed = false;
  guint stalled_note = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long a started session waits for the shown window to give the view
// the viewport's size, so the first screenshot already has it. Not reaching
// it is no failure.
constexpr std::chrono::milliseconds kWindowSettle{1000};

// WebKit sets no bound on a load: a site that never answers keeps the page
// loading (and not ready) for good. The log says so once this long has gone.
constexpr guint kStalledLoadSeconds = 15;

ViewHandlers& handlers_of(gpointer data) { return *static_cast<ViewHandlers*>(data); }

// A page that is not ready refuses every snapshot and action with the same
// code as one still on its way; the application's log gets the reason.
void note(const std::string& text) {
  const std::string line = browser_link::runner_note_line(text);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The address as the log names it: without its query and fragment, which
// may carry what the page keeps to itself.
std::string logged_address(const gchar* uri) {
  const std::string text = uri != nullptr ? uri : "";
  return text.substr(0, text.find_first_of("?#"));
}

void forget_stalled_note(ViewHandlers& handlers) {
  if (handlers.stalled_note != 0) g_source_remove(handlers.stalled_note);
  handlers.stalled_note = 0;
}

gboolean note_stalled_load(gpointer data) {
  ViewHandlers& handlers = handlers_of(data);
  handlers.stalled_note = 0;
  note("the page has been loading for " + std::to_string(kStalledLoadSeconds) +
       " s: the site has not answered its request; snapshots and actions wait for it to load");
  return G_SOURCE_REMOVE;
}

const gchar* navigation_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

// Every decision is taken here; WebKit's own defaults never run.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  ViewHandlers& handlers = handlers_of(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      const gchar* uri = navigation_uri(decision);
      if (uri != nullptr && runner::check_navigation_url(handlers.origins, uri)) {
        // Any frame's navigation is one the session must notice; only the
        // main frame's load decides page-ready (load_changed).
        handlers.flags.navigation->store(true, std::memory_order_release);
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show would become a download.
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
    default:
      // No second window, and the page that asked stays as it is.
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  ViewHandlers& handlers = handlers_of(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      handlers.loading = true;
      handlers.load_failed = false;
      handlers.flags.page_ready->store(false, std::memory_order_release);
      forget_stalled_note(handlers);
      handlers.stalled_note = g_timeout_add_seconds(kStalledLoadSeconds, note_stalled_load, &handlers);
      break;
    case WEBKIT_LOAD_COMMITTED:
      handlers.flags.page_ready->store(false, std::memory_order_release);
      break;
    case WEBKIT_LOAD_FINISHED:
      if (handlers.loading) handlers.flags.page_ready->store(!handlers.load_failed, std::memory_order_release);
      handlers.loading = false;
      forget_stalled_note(handlers);
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
  }
}

// TRUE: no error page. WebKit would otherwise load one under the failed URL,
// and its finished load would pass for the page. The page stays not ready
// until a later load finishes; the log says which address failed and why,
// unless the load was only given up for another (a new navigation, a stop,
// a response turned away).
gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  ViewHandlers& handlers = handlers_of(data);
  if (!handlers.loading) return TRUE;
  handlers.load_failed = true;
  const bool given_up =
      error == nullptr || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!given_up) {
    note("the page " + logged_address(failing_uri) + " did not load: " + error->message +
         "; snapshots and actions wait for a page that loads");
  }
  return TRUE;
}

void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  ViewHandlers& handlers = handlers_of(data);
  handlers.loading = false;
  forget_stalled_note(handlers);
  handlers.flags.page_ready->store(false, std::memory_order_release);
  handlers.flags.navigation->store(true, std::memory_order_release);
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean deny_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

// The page's alert, confirm and prompt open nothing and return at once (a
// confirm is answered no, leaving the page is allowed): a dialog would hold
// the page, and every script the runner evaluates in it, until someone
// answered it.
gboolean answer_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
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

// A page in the isolated browser gets no file of the user's, and no
// credential dialog.
gboolean cancel_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean cancel_authentication(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  return TRUE;
}

gboolean swallow_notification(WebKitWebView*, WebKitNotification*, gpointer) { return TRUE; }

// Files dragged onto the view: offered no action, and a drop is reported as
// handled without taking its data, so nothing reaches the page.
gboolean refuse_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean swallow_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

WebKitWebView* build_view(WebviewSessionSettings const& settings, std::uint16_t proxy_port, ViewHandlers* handlers,
                          WebKitWebContext** context_out, WebKitWebsiteDataManager** data_out) {
  // In memory only: nothing the page stores reaches the disk.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  // The proxy is the view's only way out; no host is exempt, 127.0.0.1
  // included. WebKit speaks SOCKS5 to it for http and ws alike (an HTTP
  // proxy would be sent absolute-form requests, not CONNECT).
  const std::string proxy_uri = "socks5://127.0.0.1:" + std::to_string(proxy_port);
  const gchar* no_ignored_hosts[] = {nullptr};
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(proxy_uri.c_str(), no_ignored_hosts);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);

  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  // The runner and every process it starts already run under the launcher's
  // confinement (read-only root, no capabilities, no_new_privs). WebKit's
  // own bubblewrap sandbox cannot be set up inside it: bubblewrap needs
  // either capabilities or a writable /proc for its user namespace, and its
  // failure to start ends the program. Must precede the first web process.
  webkit_web_context_set_sandbox_enabled(context, FALSE);
  g_signal_connect(context, "download-started", G_CALLBACK(cancel_download), handlers);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!settings.page_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(settings.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* view_settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
  webkit_settings_set_enable_developer_extras(view_settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(view_settings, FALSE);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_DENY, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", view_settings, "website-policies", policies,
                                            nullptr));
  g_object_unref(policies);
  g_object_unref(view_settings);
  g_object_unref(content);
  if (view == nullptr) {
    g_signal_handlers_disconnect_by_data(context, handlers);
    g_object_unref(context);
    g_object_unref(data);
    return nullptr;
  }
  g_object_ref_sink(view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), handlers);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), handlers);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), handlers);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated), handlers);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), handlers);
  g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), handlers);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(deny_permission_query), handlers);
  g_signal_connect(view, "script-dialog", G_CALLBACK(answer_script_dialog), handlers);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(cancel_file_chooser), handlers);
  g_signal_connect(view, "authenticate", G_CALLBACK(cancel_authentication), handlers);
  g_signal_connect(view, "show-notification", G_CALLBACK(swallow_notification), handlers);
  g_signal_connect(view, "drag-motion", G_CALLBACK(refuse_drag_motion), handlers);
  g_signal_connect(view, "drag-drop", G_CALLBACK(swallow_drop), handlers);

  *context_out = context;
  *data_out = data;
  return view;
}

bool view_has_viewport_size(WebKitWebView* view, std::uint16_t width, std::uint16_t height) {
  GtkWidget* widget = GTK_WIDGET(view);
  return gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) == width &&
         gtk_widget_get_allocated_height(widget) == height;
}

}  // namespace

// The view goes first, with its handlers cut off so that nothing WebKit
// still delivers reaches the state they point at; the proxy after it.
void release_session(WebviewSession& session) {
  if (session.view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(session.view_, session.handlers_.get());
    g_signal_handlers_disconnect_by_data(session.context_, session.handlers_.get());
    forget_stalled_note(*session.handlers_);
    webkit_web_view_stop_loading(session.view_);
    // Not awaited: the store is in memory and goes with the context anyway;
    // asking first clears what the network process still holds for it.
    webkit_website_data_manager_clear(session.data_, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
    gtk_widget_destroy(GTK_WIDGET(session.view_));
    g_object_unref(session.view_);
    g_object_unref(session.context_);
    g_object_unref(session.data_);
    session.view_ = nullptr;
    session.context_ = nullptr;
    session.data_ = nullptr;
  }
  runner::proxy_stop(session.proxy_);
}

WebviewSession::WebviewSession() = default;

WebviewSession::~WebviewSession() { release_session(*this); }

std::variant<std::unique_ptr<WebviewSession>, BrowserErrorCode> start_webview_session(
    const WebviewSessionSettings& settings) {
  if (settings.window == nullptr || !settings.flags.navigation || !settings.flags.page_ready) {
    return BrowserErrorCode::kHostIoFailed;
  }
  auto session = std::make_unique<WebviewSession>();
  runner::ProxyOptions proxy_options;
  proxy_options.origin_port = settings.origins.port;
  proxy_options.origin_process_group = settings.origin_process_group;
  proxy_options.authority = settings.origin_owned;
  auto proxy = runner::start_loopback_proxy(proxy_options);
  if (!proxy) return BrowserErrorCode::kHostIoFailed;
  session->proxy_ = std::move(*proxy);

  gtk_window_resize(settings.window, settings.viewport_width, settings.viewport_height);

  session->handlers_ = std::make_unique<ViewHandlers>(ViewHandlers{
      runner::HostOrigins{settings.origins.canonical, settings.origins.port, settings.origins.http,
                          settings.origins.websocket},
      settings.flags});
  session->view_ =
      build_view(settings, session->proxy_.port(), session->handlers_.get(), &session->context_, &session->data_);
  if (session->view_ == nullptr) return BrowserErrorCode::kHostIoFailed;  // the proxy stops with the session
  gtk_container_add(GTK_CONTAINER(settings.window), GTK_WIDGET(session->view_));
  gtk_widget_show(GTK_WIDGET(session->view_));
  webkit_web_view_load_uri(session->view_, settings.origins.canonical.c_str());

  const auto deadline = Clock::now() + settings.first_page_wait;
  while (!settings.flags.page_ready->load(std::memory_order_acquire)) {
    if (Clock::now() >= deadline) {
      teardown_webview_session(settings.window, settings.flags, std::move(session));
      return BrowserErrorCode::kHostIoFailed;
    }
    runner::pump_main_run_loop();
  }

  gtk_widget_show(GTK_WIDGET(settings.window));
  gtk_window_present(settings.window);
  const auto settled = Clock::now() + kWindowSettle;
  while (!view_has_viewport_size(session->view_, settings.viewport_width, settings.viewport_height) &&
         Clock::now() < settled) {
    runner::pump_main_run_loop();
  }
  return session;
}

void teardown_webview_session(GtkWindow* window, const PageFlags& flags, std::unique_ptr<WebviewSession> session) {
  if (flags.page_ready) flags.page_ready->store(false, std::memory_order_release);
  if (session) release_session(*session);
  session.reset();
  if (window != nullptr) gtk_widget_hide(GTK_WIDGET(window));
}

}  // namespace zarim::browser_runner
