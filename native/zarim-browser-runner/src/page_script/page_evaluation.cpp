#include "native/zarim-browser-runner/src/page_script/page_evaluation.h"

#include <memory>

#include "native/zarim-browser-runner/src/run_loop/main_run_loop.h"

namespace zarim::runner {
namespace {

// Shared by the waiting caller and the completion handler: a caller that gave
// up has returned, and the handler, which always runs in the end (cancelled
// at the latest), frees it.
struct PendingResult {
  bool arrived = false;
  std::string text;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<PendingResult>> pending(static_cast<std::shared_ptr<PendingResult>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string text;
  if (value != nullptr) {
    // A value with no JSON form (undefined, a function, a cycle, a getter
    // that throws) gives no text; the exception it leaves is not ours to
    // keep.
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) {
      text = json;
      g_free(json);
    }
    jsc_context_clear_exception(jsc_value_get_context(value));
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  (*pending)->text = std::move(text);
  (*pending)->arrived = true;
}

}  // namespace

std::variant<std::string, BrowserErrorCode> evaluate_page_script(WebKitWebView* view, std::string_view script,
                                                                 std::chrono::milliseconds wait) {
  if (view == nullptr) return BrowserErrorCode::kHostIoFailed;
  auto pending = std::make_shared<PendingResult>();
  GCancellable* cancellable = g_cancellable_new();
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      cancellable, &on_evaluated, new std::shared_ptr<PendingResult>(pending));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!pending->arrived) {
    if (std::chrono::steady_clock::now() >= deadline) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
      return BrowserErrorCode::kHostIoFailed;
    }
    pump_main_run_loop();
  }
  g_object_unref(cancellable);
  return std::move(pending->text);
}

std::variant<std::string, BrowserErrorCode> evaluate_page_script_bounded(WebKitWebView* view,
                                                                         std::string_view script,
                                                                         std::chrono::milliseconds wait) {
  auto text = evaluate_page_script(view, script, wait);
  if (const auto* t = std::get_if<std::string>(&text); t != nullptr && (t->empty() || t->size() > kLargestScriptResult)) {
    return BrowserErrorCode::kFrameTooLarge;
  }
  return text;
}

}  // namespace zarim::runner
