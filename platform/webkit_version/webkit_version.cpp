/*
 * Joins the three numbers WebKitGTK reports into dotted text and passes it through the same check
 * that is offered for any other version text.
 */
#include "platform/webkit_version/webkit_version.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>

namespace zarim {

std::optional<std::string> checked_webkit_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
    // strchr also finds the null that ends its set, so without the '\0' test an embedded null byte
    // would pass.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr(" ()-._", c) != nullptr);
  });
  // Text such as "-.-" has only allowed characters and is refused here for want of a digit.
  if (!allowed || std::none_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> read_webkit_version() {
  // These calls ask the loaded library; the WEBKIT_MAJOR_VERSION family of macros would give the
  // version of the build headers.
  return checked_webkit_version(std::to_string(webkit_get_major_version()) + "." +
                                std::to_string(webkit_get_minor_version()) + "." +
                                std::to_string(webkit_get_micro_version()));
}

}  // namespace zarim
