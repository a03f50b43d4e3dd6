#pragma once
// HTTPS GET on libcurl for the updater: certificate and host checks on,
// https only (redirects too), a whole-request time-out and a size cap.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/src/lib/result.h"

namespace zarim {

struct HttpsOptions {
  // The whole request, connecting included; a request with none left fails
  // without being sent.
  std::chrono::milliseconds timeout{20'000};
  // A PEM file to trust instead of the system's store (tests only).
  std::optional<std::string> trust_anchor_file;
  std::string user_agent;
};

struct HttpsResponse {
  long status = 0;
  std::string body;  // empty for fetch_to_fd
};

// Errors carry the code "update_fetch_failed", or "update_too_large" when
// the body would pass `max_bytes`.
Result<HttpsResponse> https_fetch(const std::string& url, const HttpsOptions& options, std::uint64_t max_bytes);

// Writes the body to `fd` (at its current offset); the response's body member
// stays empty.
Result<HttpsResponse> https_fetch_to_fd(const std::string& url, const HttpsOptions& options,
                                        std::uint64_t max_bytes, int fd);

}  // namespace zarim
