#pragma once
// Which reader takes a file, decided by its name's extension alone.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/files/image_types.h"
#include "desktop/src/lib/api_error.h"

namespace zarim {

// Document artifacts, in the order they are tried.
inline constexpr std::array<std::string_view, 19> kDocumentExtensions = {
    "pdf", "docx", "pptx", "xlsx", "odt", "ods", "odp", "csv", "tsv", "txt",
    "md", "markdown", "json", "jsonl", "xml", "html", "htm", "rtf", "log"};

// The text after the name's last ".", lower-cased in ASCII only. None when the
// name has no ".", when its only "." is its first character, or when the
// extension is not valid UTF-8.
std::optional<std::string> file_extension(std::string_view file_name);

// "png", "jpg", "jpeg", "gif", "webp" (already lower-cased).
std::optional<ImageFormat> image_format_for_extension(std::string_view extension);

bool is_document_extension(std::string_view extension);

ApiError image_format_unsupported_error();
ApiError artifact_format_unsupported_error();

}  // namespace zarim
