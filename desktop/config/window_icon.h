#pragma once
// The default window icon, compiled in: 1024 x 1024 RGBA, 8 bits per channel,
// rows top to bottom, decoded at build time from icons/zarim-icon-1024.png.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarim::config {

inline constexpr std::size_t kWindowIconSide = 1024;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace zarim::config
