// The default window icon, compiled in: the application icon at 32 × 32 pixels, 8-bit RGBA rows
// without padding, made at build time from the page's own "/app-icon.svg".
#pragma once

#include <array>
#include <cstddef>

namespace node_lib::shell {

inline constexpr int kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = std::size_t{kWindowIconSide} * kWindowIconSide * 4;

extern const std::array<unsigned char, kWindowIconBytes> kWindowIconRgba;

}  // namespace node_lib::shell
