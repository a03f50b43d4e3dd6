// bare-webview: the floor that zarim-code's start-up is measured against. A
// GTK window holding one WebKitGTK web view with the toolkit's defaults and a
// one-line page, nothing else. It prints, as zarim-code-e2e --bench does,
//   first-paint <ms>      the page's first frame after its document loaded
//   interface-ready <ms>  the page has had one answer from the native side
//                         (a script message with reply) and painted it
// (the figures are the monotonic clock; the benchmark times each line from
// its own start of the process) then exits. --sandbox turns on the web
// process sandbox, as zarim-code does. --no-gl paints without GL, as
// zarim-code does on a machine without a GPU. --trace also prints "trace <ms> <step>"
// for each step of its start-up (ms since the process started), with the same
// step names as zarim-code-e2e --trace where the two do the same thing.
//
//   bare-webview --load <url> [width height]
// is the floor of the isolated browser's start: a window of that size (1280
// by 800 unless given) with one web view with the toolkit's defaults loads
// the page, evaluates one script once it has loaded, prints
//   evaluated <ms>        the script's answer arrived
// and exits (status 1 when the load or the script fails).
// Run by desktop/app/bench/startup_first_paint.py and by the browser tools'
// start benchmark; never installed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

constexpr const char* kPage = "<!doctype html><title>bare</title><p id=p>One line.</p>";

// The same definition of the two moments as the readiness probe of the
// test build: two animation frames after the event.
constexpr const char* kProbe = R"JS((() => {
  const afterPaint = (f) => requestAnimationFrame(() => requestAnimationFrame(f));
  document.addEventListener("DOMContentLoaded", () => {
    afterPaint(() => window.webkit.messageHandlers.report.postMessage("first-paint"));
    window.webkit.messageHandlers.ask.postMessage("version").then((answer) => {
      document.getElementById("p").textContent = answer;
      afterPaint(() => window.webkit.messageHandlers.report.postMessage("interface-ready"));
    });
  });
})();)JS";

// With --trace: the page's own moments, as zarim-code-e2e --trace reports them.
constexpr const char* kTraceProbe = R"JS((() => {
  const report = (stage) => window.webkit.messageHandlers.report.postMessage(stage);
  let n = 0;
  const tick = () => {
    report("frame " + ++n);
    if (n < 30) requestAnimationFrame(tick);
  };
  document.addEventListener("DOMContentLoaded", () => {
    report("dom-content-loaded");
    requestAnimationFrame(tick);
  });
})();)JS";

double monotonic_ms() { return static_cast<double>(g_get_monotonic_time()) / 1000.0; }

bool tracing = false;

// Milliseconds since this process started (its start time in /proc/self/stat),
// as zarim-code-e2e counts its trace.
double process_millis() {
  std::ifstream stat("/proc/self/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(content.substr(content.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22; ++i) fields >> f;
  double start_s = std::stod(f) / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - start_s) * 1000.0;
}

void trace(const char* step) {
  if (!tracing) return;
  std::printf("trace %.1f %s\n", process_millis(), step);
  std::fflush(stdout);
}

void trace_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr const char* kEvents[] = {"load started", "load redirected", "load committed", "load finished"};
  trace(kEvents[static_cast<int>(event) & 3]);
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* stage = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (std::strcmp(stage, "dom-content-loaded") == 0 || std::strncmp(stage, "frame ", 6) == 0) {
    trace((std::string("page ") + stage).c_str());
    g_free(stage);
    return;
  }
  std::printf("%s %.1f\n", stage, monotonic_ms());
  std::fflush(stdout);
  if (std::strcmp(stage, "interface-ready") == 0) gtk_main_quit();
  g_free(stage);
}

gboolean on_ask(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "1.0.0");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "script failed: %s\n", error != nullptr ? error->message : "?");
    g_clear_error(&error);
    std::exit(1);
  }
  std::printf("evaluated %.1f\n", monotonic_ms());
  std::fflush(stdout);
  g_object_unref(value);
  gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // One script, as a page snapshot asks one of the page.
  static constexpr char kScript[] = "document.title + ':' + document.querySelectorAll('*').length";
  webkit_web_view_evaluate_javascript(view, kScript, -1, nullptr, nullptr, nullptr, on_evaluated, nullptr);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "load of %s failed: %s\n", uri, error->message);
  std::exit(1);
}

int load_page(const char* url, int width, int height) {
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--load") == 0) {
    gtk_init(&argc, &argv);
    return load_page(argv[2], argc >= 5 ? std::atoi(argv[3]) : 1280, argc >= 5 ? std::atoi(argv[4]) : 800);
  }
  bool sandbox = false;
  bool no_gl = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sandbox") == 0) sandbox = true;
    if (std::strcmp(argv[i], "--no-gl") == 0) no_gl = true;
    if (std::strcmp(argv[i], "--trace") == 0) tracing = true;
  }
  trace("main");
  gtk_init(&argc, &argv);
  trace("gtk-ready");
  WebKitWebContext* context = webkit_web_context_new();
  if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "report");
  g_signal_connect(content, "script-message-received::report", G_CALLBACK(on_report), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ask", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ask", G_CALLBACK(on_ask), nullptr);
  WebKitUserScript* script = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (tracing) {
    WebKitUserScript* moments = webkit_user_script_new(kTraceProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, moments);
    webkit_user_script_unref(moments);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  if (no_gl) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(trace_load_changed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 920);  // zarim-code's main window
  gtk_container_add(GTK_CONTAINER(window), view);
  trace("window-created");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  trace("page-requested");
  gtk_widget_show_all(window);
  trace("window-shown");
  g_idle_add_full(G_PRIORITY_HIGH, [](gpointer) -> gboolean {
    trace("loop-entered");
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
  gtk_main();
  return 0;
}
