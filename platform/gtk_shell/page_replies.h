#pragma once
// The way back from the native side to the page: each answer is handed to the
// bridge of the web view's top frame by its request id. Answers are made
// anywhere; they reach WebKit on the main thread only, and nothing once the
// window is gone.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "platform/gtk_shell/gtk_main_thread.h"

typedef struct _WebKitWebView WebKitWebView;

namespace zarim {

// Told each answer once the page has run it: its id, its envelope, and
// whether a request of the document shown was waiting for it.
using ReplyObserver = std::function<void(std::string_view id, std::string_view reply, bool settled)>;

class PageReplies : public std::enable_shared_from_this<PageReplies> {
 public:
  PageReplies(std::shared_ptr<GtkMainThread> main_thread, ReplyObserver observer);

  // Main thread. Answers go to `view` from now on; to nowhere after detach().
  void attach(WebKitWebView* view);
  void detach();

  // The resolver of one request: its answer goes back with `id`. An answer
  // that no request of the document shown was waiting for (the page was
  // reloaded or navigated since, or the window is gone) has its undelivered
  // action run, on the main thread.
  Resolver resolver(std::string id);

 private:
  // Main thread.
  void deliver(const std::string& id, const std::string& reply, std::function<void()> undelivered);

  std::shared_ptr<GtkMainThread> main_thread_;
  ReplyObserver observer_;
  WebKitWebView* view_ = nullptr;  // main thread only
};

}  // namespace zarim
