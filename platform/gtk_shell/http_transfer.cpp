/*
 * Runs one HTTP exchange on its own thread and hands the results to callers through resolvers.
 * start launches run, which calls perform_hops to make one libcurl request per hop, asking the
 * scope check before each. libcurl calls back into on_header, which decides on redirects or
 * publishes the response, and on_body, which fills a bounded buffer that read empties. finish
 * records success or failure, and cancel may cut in from another thread. Waiting resolvers, the
 * buffer and the end state are shared under mutex_; a waiter is swapped out under that lock, so
 * only one side answers it.
 */
#include "platform/gtk_shell/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>

#include "desktop/src/lib/encoding.h"
#include "platform/gtk_shell/http_fetch.h"

namespace zarim {

namespace {

std::string trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Setting bit 0x20 folds ASCII capitals onto small letters: 'L' (0x4C) becomes 'l' (0x6C). The
// sizes are compared first so that std::equal cannot run past the end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Other 3xx codes, such as 304, are not followed and reach the page as ordinary responses.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resolves a Location value against the URL that answered with it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
    out = std::string(text);
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

// Owns the handle and the header list together. libcurl keeps only a pointer to the list, so it
// has to outlive the request that uses it.
struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  void reset_headers() {
    curl_slist_free_all(headers);
    headers = nullptr;
  }
};

}  // namespace

HttpTransfer::HttpTransfer(std::uint64_t rid, FetchRequest request,
                           std::function<bool(const std::string&)> allowed)
    : rid_(rid), request_(std::move(request)), allowed_(std::move(allowed)) {}

// The thread works on this object's members, so it must have ended before they go. Cancelling
// first keeps the join from waiting for a slow server.
HttpTransfer::~HttpTransfer() {
  cancel();
  join();
}

void HttpTransfer::join() {
  if (thread_.joinable()) thread_.join();
}

bool HttpTransfer::drained() const {
  std::lock_guard lock(mutex_);
  return drained_;
}

void HttpTransfer::start(Resolver waiter) {
  {
    std::lock_guard lock(mutex_);
    if (started_ || cancelled_.load()) {
      std::string_view text = cancelled_.load() ? canceled_text() : "the request was already sent";
      waiter.reject_text(text);
      return;
    }
    // Both are set before the thread exists, so run is sure to find the waiter, and a second start
    // is turned away.
    started_ = true;
    send_waiter_ = std::move(waiter);
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
    // run will never execute here, so its two duties, answering the waiter and marking the exit,
    // are done in its place.
    finish(std::string("error sending request: the transfer thread could not be started"));
    exited_ = true;
  }
}

// Sets the flag before taking the lock, so the libcurl callbacks can notice it at once. Swapping
// the waiters out means a later finish finds none and cannot answer them again.
void HttpTransfer::cancel() {
  cancelled_ = true;
  std::optional<Resolver> send, read;
  {
    std::lock_guard lock(mutex_);
    send.swap(send_waiter_);
    read.swap(read_waiter_);
    if (!started_) exited_ = true;  // no thread will run
    // An earlier failure keeps its own text, and a transfer that already completed is not turned
    // into a failed one.
    if (!complete_ && !failure_) failure_ = std::string(canceled_text());
    buffered_.clear();
    drained_ = true;
  }
  // on_body may be asleep on a full buffer, where on_progress is not called; without this wake-up
  // the thread would never see the cancel.
  space_.notify_all();
  if (send) send->reject_text(canceled_text());
  if (read) read->reject_text(canceled_text());
}

void HttpTransfer::read(Resolver reader) {
  std::unique_lock lock(mutex_);
  if (!started_) {
    lock.unlock();
    reader.reject_text("the request has not been sent");
    return;
  }
  if (read_waiter_) {
    lock.unlock();
    reader.reject_text("a body read is already in progress");
    return;
  }
  // Buffered bytes go out before any failure is looked at, so what arrived before an error is
  // still delivered. A completed transfer with nothing left gives an empty chunk with done set.
  if (!buffered_.empty() || complete_) {
    Json chunk = take_chunk_locked();
    lock.unlock();
    space_.notify_all();
    reader.resolve(chunk);
    return;
  }
  if (failure_) {
    std::string text = *failure_;
    drained_ = true;
    lock.unlock();
    reader.reject_text(text);
    return;
  }
  // Nothing to hand out yet: the reader is parked until on_body, finish or cancel takes it.
  read_waiter_ = std::move(reader);
}

// The caller must hold mutex_. With 70,000 bytes buffered on a completed transfer, the first call
// takes 65,536 with done false, and the second takes 4,464 with done true and marks the transfer
// drained.
Json HttpTransfer::take_chunk_locked() {
  std::size_t n = std::min(buffered_.size(), kChunkBytes);
  Json out = Json::object();
  out["chunk"] = base64_encode(std::string_view(buffered_.data(), n));
  buffered_.erase(0, n);
  bool done = complete_ && buffered_.empty();
  out["done"] = done;
  if (done) drained_ = true;
  return out;
}

void HttpTransfer::run() {
  std::optional<std::string> failure = perform_hops();
  // A cancel makes libcurl fail with an error of its own, so the text is replaced by the one
  // callers expect.
  if (cancelled_.load()) failure = std::string(canceled_text());
  finish(std::move(failure));
  // Set last, so that whoever sees the flag can join without waiting for the transfer's work.
  exited_ = true;
}

void HttpTransfer::finish(std::optional<std::string> failure) {
  std::optional<Resolver> send, read;
  Json chunk;
  std::string failure_text;
  {
    std::lock_guard lock(mutex_);
    if (failure) {
      if (!failure_) failure_ = std::move(failure);
      failure_text = *failure_;
      send.swap(send_waiter_);
      read.swap(read_waiter_);
      // If nobody was waiting, the failure counts as not yet reported; the transfer stays
      // undrained and the next read delivers it.
      if (send || read) drained_ = true;
    } else {
      complete_ = true;
      if (read_waiter_) {
        read.swap(read_waiter_);
        // A reader is parked only while the buffer is empty, so this yields an empty chunk with
        // done set.
        chunk = take_chunk_locked();
      }
    }
  }
  if (!failure_text.empty()) {
    if (send) send->reject_text(failure_text);
    if (read) read->reject_text(failure_text);
    return;
  }
  if (read) read->resolve(chunk);
}

void HttpTransfer::publish_headers() {
  Json out = Json::object();
  out["status"] = hop_.status;
  out["statusText"] = hop_.status_text;
  out["url"] = current_url_;
  Json headers = Json::array();
  for (const auto& [k, v] : hop_.headers) headers.push_back(Json::array({k, v}));
  out["headers"] = std::move(headers);
  out["rid"] = rid_;
  headers_published_ = true;
  std::optional<Resolver> send;
  {
    std::lock_guard lock(mutex_);
    // Empty if a cancel has already taken and rejected the waiter; the response record is then
    // simply dropped.
    send.swap(send_waiter_);
  }
  if (send) send->resolve(out);
}

std::optional<std::string> HttpTransfer::perform_hops() {
  EasyHandle easy;
  if (easy.handle == nullptr) return std::string("error sending request: the HTTP client could not be created");
  easy_ = easy.handle;
  current_url_ = request_.url;
  std::string method = request_.method;
  std::optional<std::string> body = request_.body;
  // Method, body and headers are copied because a redirect may change them for the following hops.
  auto headers = request_.headers;
  char errors[CURL_ERROR_SIZE];

  for (;;) {
    if (!allowed_(current_url_)) return scope_refusal_text(current_url_);
    CURL* h = easy.handle;
    // Clears the previous hop's options, among them its header list pointer, which is why the list
    // is freed only afterwards and everything below is set again on each pass.
    curl_easy_reset(h);
    easy.reset_headers();
    errors[0] = '\0';
    hop_ = Hop{};
    bool too_many = false;

    curl_easy_setopt(h, CURLOPT_URL, current_url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects itself, or it would request the next URL without asking
    // allowed_.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request_.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Keeps a proxy's reply to CONNECT away from on_header, which would take it for the server's
    // response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // Progress reporting must be on for on_progress to be called, and that is how a cancel reaches
    // a transfer that receives no data.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    for (const auto& [name, value] : headers) {
      // An empty value is written "Name;" so that it is sent, not dropped.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    if (easy.headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (body) {
        // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so
        // body must stay unchanged until the request is over.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      }
      // Setting post fields makes libcurl send a POST; this puts the requested method back, for
      // example for a PUT with a body.
      if (method != "GET" || body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The redirect decision needs the redirect budget inside the callback.
    redirects_budget_exhausted_ = false;
    CURLcode rc = curl_easy_perform(h);
    too_many = redirects_budget_exhausted_;
    // The flags are checked before rc, because on_header stops a redirect hop on purpose and
    // libcurl then reports an error. Cancelling comes first, so it wins over whatever else
    // happened.
    if (cancelled_.load()) return std::string(canceled_text());
    if (too_many) {
      return "error following redirect for url (" + current_url_ + "): too many redirects";
    }
    if (hop_.follow) {
      auto next = resolve_location(current_url_, *hop_.location);
      if (!next) return "error following redirect for url (" + current_url_ + "): invalid Location";
      ++redirects_;
      // A 303 turns any method but HEAD into GET, and a 301 or 302 does so only for POST. A PUT
      // answered with 302 stays a PUT with its body, as does a POST answered with 307.
      bool to_get = hop_.status == 303 || ((hop_.status == 301 || hop_.status == 302) && method == "POST");
      if (to_get && method != "HEAD") {
        method = "GET";
        body.reset();
        // These headers describe the body that was just dropped, so they must not go out with the
        // GET.
        std::erase_if(headers, [](const auto& kv) {
          return iequals(kv.first, "content-type") || iequals(kv.first, "content-length");
        });
      }
      current_url_ = *next;
      continue;
    }
    if (rc != CURLE_OK) {
      std::string detail = errors[0] != '\0' ? std::string(errors) : curl_easy_strerror(rc);
      return "error sending request for url (" + current_url_ + "): " + detail;
    }
    if (!headers_published_) publish_headers();  // a response without a header block end
    return std::nullopt;
  }
}

// libcurl calls this once per header line. Returning n accepts the line; returning 0 makes
// curl_easy_perform stop with an error, which perform_hops sorts out through the flags set here.
size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<HttpTransfer*>(self_ptr);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Starts afresh at each status line, so headers of an interim 1xx response do not mix with
    // those of the final one.
    self->hop_ = Hop{};
    std::string status_line = trim_line_end(line);
    // "HTTP/1.1 200 OK": the reason phrase follows the second blank, if any.
    size_t first = status_line.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : status_line.find(' ', first + 1);
    // "HTTP/1.1 404 Not Found" gives "Not Found"; a status line without a second blank leaves the
    // text empty.
    if (second != std::string::npos) self->hop_.status_text = status_line.substr(second + 1);
    return n;
  }
  std::string text = trim_line_end(line);
  if (!text.empty()) {
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
      std::string name = text.substr(0, colon);
      std::string value = trim_blanks(std::string_view(text).substr(colon + 1));
      if (iequals(name, "location")) self->hop_.location = value;
      // A list rather than a map, so repeated names such as Set-Cookie are all kept in order of
      // arrival.
      self->hop_.headers.emplace_back(std::move(name), std::move(value));
    }
    return n;
  }
  // The end of one header block.
  long status = 0;
  curl_easy_getinfo(static_cast<CURL*>(self->easy_), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim response; the real one follows
  self->hop_.status = status;
  if (is_redirect_status(status) && self->hop_.location && self->request_.max_redirections > 0) {
    // redirects_ counts the hops already followed. With a limit of 3 it stands at 3 when the
    // fourth redirect arrives, and the request fails.
    if (self->redirects_ >= self->request_.max_redirections) {
      self->redirects_budget_exhausted_ = true;
      return 0;
    }
    self->hop_.follow = true;
    return 0;  // stop here: this hop's body is of no use
  }
  self->publish_headers();
  return n;
}

size_t HttpTransfer::on_body(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<HttpTransfer*>(self_ptr);
  size_t n = size * count;
  if (self->hop_.follow) return n;
  std::optional<Resolver> reader;
  Json chunk;
  {
    std::unique_lock lock(self->mutex_);
    // Blocks the transfer thread until the page reads, which in turn slows the server down. The
    // size is tested before appending, so the buffer may pass the bound by one delivery.
    self->space_.wait(lock, [&] {
      return self->cancelled_.load() || self->buffered_.size() < kBufferedBodyBytes;
    });
    if (self->cancelled_.load()) return 0;
    self->buffered_.append(data, n);
    if (self->read_waiter_) {
      reader.swap(self->read_waiter_);
      chunk = self->take_chunk_locked();
    }
  }
  // Answered after the lock is released, so the resolver's code does not run while mutex_ is held.
  if (reader) reader->resolve(chunk);
  return n;
}

// A nonzero result makes libcurl abort the request, even while it is still connecting or waiting
// for data.
int HttpTransfer::on_progress(void* self_ptr, long long, long long, long long, long long) {
  return static_cast<HttpTransfer*>(self_ptr)->cancelled_.load() ? 1 : 0;
}

}  // namespace zarim
