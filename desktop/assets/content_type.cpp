/*
 * Chooses an asset's content type from its leading bytes and the requested path. content_type_for
 * tries the signatures first and then the extension table, which itself falls back to text/html,
 * so the caller always gets a type. The returned views refer to string literals and stay valid for
 * the whole run.
 */
#include "desktop/assets/content_type.h"

#include <array>
#include <cstring>
#include <utility>

namespace zarim::assets {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic,
                 std::size_t at = 0) {
  // The length test comes first so that memcmp cannot read past the end; "WEBP" at offset 8 needs
  // at least 12 bytes.
  return bytes.size() >= at + magic.size() &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

std::optional<std::string_view> content_type_by_signature(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its size, so they are skipped.
  if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(bytes, "wOFF"sv) || starts_with(bytes, "wOF2"sv)) {
    return "application/font-woff";
  }
  if (starts_with(bytes, "%PDF-"sv)) return "application/pdf";
  // The sv suffix keeps all four characters; read as a C string, this would end at the leading NUL
  // and the empty magic would match everything.
  if (starts_with(bytes, "\0asm"sv)) return "application/wasm";
  return std::nullopt;
}

std::string_view content_type_by_extension(std::string_view path) {
  // The last dot of the whole path counts, even one in a folder name: "/v1.2/readme" gives
  // "2/readme", which is not listed and so becomes text/html.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string_view ext = path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& [e, type] : kTypes) {
    // The comparison is case-sensitive, so "CSS" is not found.
    if (e == ext) return type;
  }
  return "text/html";
}

std::string_view content_type_for(std::string_view requested_path,
                                  std::span<const std::uint8_t> bytes) {
  if (!requested_path.ends_with(".svg")) {
    if (auto by_bytes = content_type_by_signature(bytes)) return *by_bytes;
  }
  return content_type_by_extension(requested_path);
}

}  // namespace zarim::assets
