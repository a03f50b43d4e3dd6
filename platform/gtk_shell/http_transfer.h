#pragma once
// One scoped HTTP exchange on libcurl, run on its own thread: redirects are
// followed by hand so that every hop is checked against the scope, the
// headers are handed over as soon as the final response's arrive, and the
// body is buffered up to a bound (the transfer waits while the page has not
// read it).

#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/src/api/call.h"

namespace zarim {

struct FetchScope;

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  long connect_timeout_ms = 30'000;
  unsigned max_redirections = 5;
};

class HttpTransfer {
 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kBufferedBodyBytes = 1024 * 1024;

  // `allowed` decides whether a URL may be requested (every hop is asked).
  HttpTransfer(std::uint64_t rid, FetchRequest request, std::function<bool(const std::string&)> allowed);
  ~HttpTransfer();  // cancels and joins
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Starts the exchange; `waiter` receives the response record
  // {"status","statusText","url","headers","rid"} or the failure text.
  // Rejects the waiter when the transfer was already started or cancelled.
  void start(Resolver waiter);
  // Answers {"chunk": base64, "done": bool} now or when data arrives; a
  // second reader while one waits is refused.
  void read(Resolver reader);
  // Stops the exchange; whatever waits is rejected with "Request canceled".
  void cancel();

  bool exited() const { return exited_.load(); }
  // The body was fully handed out, or the failure was reported.
  bool drained() const;
  void join();

  static std::string_view canceled_text() { return "Request canceled"; }

 private:
  struct Hop {
    long status = 0;
    std::string status_text;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> location;
    bool follow = false;  // a redirect that will be followed: its body is dropped
  };

  void run();
  std::optional<std::string> perform_hops();  // nullopt on success, else failure text
  void finish(std::optional<std::string> failure);
  void publish_headers();
  Json take_chunk_locked();

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, long long, long long, long long, long long);

  const std::uint64_t rid_;
  FetchRequest request_;
  std::function<bool(const std::string&)> allowed_;

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> exited_{false};
  std::thread thread_;

  // Touched by the transfer thread only.
  void* easy_ = nullptr;
  Hop hop_;
  std::string current_url_;
  unsigned redirects_ = 0;
  bool redirects_budget_exhausted_ = false;
  bool headers_published_ = false;

  mutable std::mutex mutex_;
  std::condition_variable space_;
  bool started_ = false;
  bool complete_ = false;
  bool drained_ = false;
  std::optional<std::string> failure_;
  std::optional<Resolver> send_waiter_;
  std::optional<Resolver> read_waiter_;
  std::string buffered_;
};

}  // namespace zarim
