/*
 * Turns a file name into a choice of reader: file_extension cuts out and lower-cases the
 * extension, and the two lookups compare that text exactly. They expect its result, since "PNG" as
 * written matches neither.
 */
#include "desktop/src/files/file_extensions.h"

#include <algorithm>

#include "desktop/src/lib/unicode.h"

namespace zarim {

std::optional<std::string> file_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // ".png" has no extension, "a.tar.gz" has "gz", and "a." has an empty one, which is not the same
  // as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(file_name.substr(dot + 1));
  if (!is_valid_utf8(extension)) return std::nullopt;
  for (char& c : extension) {
    // Bytes of multi-byte UTF-8 characters are all above 0x7F, so this leaves them alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

std::optional<ImageFormat> image_format_for_extension(std::string_view extension) {
  if (extension == "png") return ImageFormat::kPng;
  if (extension == "jpg" || extension == "jpeg") return ImageFormat::kJpeg;
  if (extension == "gif") return ImageFormat::kGif;
  if (extension == "webp") return ImageFormat::kWebp;
  return std::nullopt;
}

bool is_document_extension(std::string_view extension) {
  return std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), extension) !=
         kDocumentExtensions.end();
}

ApiError image_format_unsupported_error() {
  return new_api_error("image_format_unsupported", "The selected file is not a supported image.");
}

ApiError artifact_format_unsupported_error() {
  return new_api_error("artifact_format_unsupported",
                       "The selected file is not a supported document artifact.");
}

}  // namespace zarim
