#pragma once
// The records that the three workspace reads return, their JSON forms
// (member order is part of the reply contract) and the small shared helpers
// they are built with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"

namespace zarim {

struct WorkspaceTextFile {
  std::string path;
  std::string content;
  std::string encoding;  // "utf-8" | "utf-16le" | "utf-16be"
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool truncated = false;
  std::optional<std::string> modified_at;
};

struct NormalizedImage {
  std::string path;
  std::string filename;
  std::uint64_t source_size_bytes = 0;
  std::string source_sha256;
  std::uint64_t normalized_png_size_bytes = 0;
  std::string normalized_png_sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string content_base64;
};

struct WorkspaceArtifact {
  std::string path;
  std::string filename;
  std::string extension;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string content_base64;
};

// {"path", "content", "encoding", "sizeBytes", "sha256", "truncated", "modifiedAt"}
Result<Json> to_json(const WorkspaceTextFile& record);
// {"path", "filename", "sourceSizeBytes", "sourceSha256", "normalizedPngSizeBytes",
//  "normalizedPngSha256", "width", "height", "contentBase64"}
Result<Json> to_json(const NormalizedImage& record);
// {"path", "filename", "extension", "sizeBytes", "sha256", "contentBase64"}
Result<Json> to_json(const WorkspaceArtifact& record);

// Base64 with the RFC 4648 standard alphabet and "=" padding.
std::string base64_standard(std::span<const std::uint8_t> bytes);
std::string base64_standard(std::string_view bytes);

// RFC 3339 in UTC with exactly three fraction digits and "Z"; absent when the
// nanoseconds lie outside 0..999,999,999 or the instant is outside the years
// 1..9999.
std::optional<std::string> format_modified_at(std::int64_t seconds, std::optional<std::int64_t> nanoseconds);

}  // namespace zarim
