/*
 * Runs one blocking libcurl GET and hands back the status with the body either in memory or
 * written to a descriptor. Both public functions fill a Sink on their stack and pass it to
 * perform, which gives libcurl its address; write_body then receives each piece of the body and
 * records there why it stopped. perform reads those records after the transfer to choose the
 * error, so the Sink has to outlive the call. An HTTP error status such as 404 is still a
 * successful result here, and callers must look at the status themselves.
 */
#include "desktop/src/updates/https_fetch.h"

#include <curl/curl.h>
#include <errno.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace zarim {

namespace {

// Exactly one destination is in use: a non-null memory, or else fd. The too_large and write_errno
// fields carry the reason for an abort out of the callback, which can only tell libcurl that it
// failed.
struct Sink {
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string* memory = nullptr;
  int fd = -1;
  int write_errno = 0;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The cap is tested before anything is stored, so the destination never holds more than
  // max_bytes. With a cap of 100 and 90 received, a piece of 10 passes and a piece of 11 aborts.
  if (sink->received + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->received += n;
  if (sink->memory) {
    sink->memory->append(data, n);
    return n;
  }
  // A write may take only part of the piece. If 10000 of 16384 bytes go out, the next round writes
  // the remaining 6384 from offset 10000.
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

ApiError fetch_error(std::string message) {
  return api_error_from_message("update_fetch_failed", std::move(message));
}

Result<HttpsResponse> perform(const std::string& url, const HttpsOptions& options, Sink& sink) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // libcurl reads a zero time-out as none at all.
  if (options.timeout.count() <= 0) return fetch_error("the time-out has passed");
  const long timeout_ms = static_cast<long>(options.timeout.count());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fetch_error("libcurl could not start");
  CURL* h = curl.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  // The chain stops at the first refused option, and no request is sent unless all were accepted.
  // The file size option lets libcurl give up early on an announced length; write_body still
  // counts the bytes that arrive.
  bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_bytes)) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (set && !options.user_agent.empty())
    set = curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str()) == CURLE_OK;
  if (set && options.trust_anchor_file) {
    // Clearing CAPATH keeps a default certificate directory from adding anchors to those in the
    // given file.
    set = curl_easy_setopt(h, CURLOPT_CAINFO, options.trust_anchor_file->c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (!set) return fetch_error("libcurl refused an option");

  CURLcode rc = curl_easy_perform(h);
  // The sink's records come before rc because an abort by write_body reaches rc only as a general
  // write error.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return api_error_from_message("update_too_large", "the response is larger than " +
                                                           std::to_string(sink.max_bytes) + " bytes");
  if (sink.write_errno != 0) return io_api_error_errno("Could not write the download", sink.write_errno);
  if (rc != CURLE_OK) {
    return fetch_error(std::string(curl_easy_strerror(rc)) + (error_text[0] ? std::string(": ") + error_text : ""));
  }
  HttpsResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

Result<HttpsResponse> https_fetch(const std::string& url, const HttpsOptions& options, std::uint64_t max_bytes) {
  std::string body;
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.memory = &body;
  ZARIM_ASSIGN_OR_RETURN(HttpsResponse response, perform(url, options, sink));
  // Reached only on success; after a failure the partial body is dropped with the local string.
  response.body = std::move(body);
  return response;
}

// The descriptor stays open and belongs to the caller. After an error it may already hold the
// first part of the body.
Result<HttpsResponse> https_fetch_to_fd(const std::string& url, const HttpsOptions& options,
                                        std::uint64_t max_bytes, int fd) {
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.fd = fd;
  return perform(url, options, sink);
}

}  // namespace zarim
