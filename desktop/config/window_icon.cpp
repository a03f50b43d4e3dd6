#include "desktop/config/window_icon.h"

extern "C" const unsigned char zarim_default_window_icon[];
extern "C" const unsigned char zarim_default_window_icon_end[];

namespace zarim::config {

std::span<const std::uint8_t> default_window_icon_rgba() {
  // The build decodes the PNG to exactly this size or fails, so the embedded block
  // always holds kWindowIconBytes.
  return {zarim_default_window_icon, kWindowIconBytes};
}

}  // namespace zarim::config
