#include "platform/gtk_shell/page_replies.h"

#include <webkit2/webkit2.h>

#include "platform/gtk_shell/bridge_script.h"
#include "platform/gtk_shell/ipc_gate.h"

namespace zarim {

namespace {

struct Observed {
  ReplyObserver observer;
  std::string id;
  std::string reply;
  std::function<void()> undelivered;
};

void on_settled(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Observed> observed(static_cast<Observed*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  bool settled = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  if (observed->observer) observed->observer(observed->id, observed->reply, settled);
  if (!settled && observed->undelivered) observed->undelivered();
}

}  // namespace

PageReplies::PageReplies(std::shared_ptr<GtkMainThread> main_thread, ReplyObserver observer)
    : main_thread_(std::move(main_thread)), observer_(std::move(observer)) {}

void PageReplies::attach(WebKitWebView* view) { view_ = view; }

void PageReplies::detach() { view_ = nullptr; }

Resolver PageReplies::resolver(std::string id) {
  // The resolver keeps this object, never the web view: what is posted holds
  // only text, harmless to drop on any thread once the loop has stopped.
  return Resolver([self = shared_from_this(), id = std::move(id)](CallAnswer answer) {
    std::string reply = encode_ipc_reply(answer);
    if (self->main_thread_->is_current()) {
      self->deliver(id, reply, std::move(answer.undelivered));
      return;
    }
    self->main_thread_->post([self, id, reply = std::move(reply), undelivered = std::move(answer.undelivered)] {
      self->deliver(id, reply, undelivered);
    });
  });
}

void PageReplies::deliver(const std::string& id, const std::string& reply, std::function<void()> undelivered) {
  if (view_ == nullptr) {
    if (undelivered) undelivered();
    return;
  }
  // A GVariant string is UTF-8; the encoder writes nothing else, and anything
  // else would reach the page as replacement characters, not be dropped.
  gchar* valid = g_utf8_validate_len(reply.data(), reply.size(), nullptr)
                     ? nullptr
                     : g_utf8_make_valid(reply.data(), static_cast<gssize>(reply.size()));
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_string(id.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "reply", g_variant_new_string(valid != nullptr ? valid : reply.c_str()));
  g_free(valid);
  const std::string& body = bridge_settle_body();
  // The page's own world, where the bridge is; the top frame only.
  const bool watched = observer_ || undelivered;
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&arguments), nullptr, nullptr,
      nullptr, watched ? &on_settled : nullptr,
      watched ? new Observed{observer_, id, reply, std::move(undelivered)} : nullptr);
}

}  // namespace zarim
