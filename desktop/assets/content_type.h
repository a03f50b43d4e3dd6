#pragma once
// Content types of served assets: by the bytes' signature when they carry a known
// binary one, else by the extension of the path the page asked for.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zarim::assets {

// The type of a known binary signature (PNG, JPEG, GIF, WebP, WOFF, WOFF2, PDF,
// WebAssembly); nothing for text and anything unrecognised.
std::optional<std::string_view> content_type_by_signature(std::span<const std::uint8_t> bytes);

// The type for the text after the last "." of `path`; "text/html" when there is no
// "." or the extension is not listed.
std::string_view content_type_by_extension(std::string_view path);

// Signature first, except that a path ending in ".svg" is never judged by its bytes.
std::string_view content_type_for(std::string_view requested_path,
                                  std::span<const std::uint8_t> bytes);

}  // namespace zarim::assets
