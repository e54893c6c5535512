#pragma once
// The soft, dark background behind a picture fitted over a blurred copy of
// itself.
#include <cstdint>
#include <span>

namespace tamsorin {

// A three-tap box blur, horizontal then vertical, repeated `passes` times, in
// place. Edge samples average over the neighbours they have. A plane shorter
// than plane_width x plane_height is left alone.
void blur_plane(std::span<uint8_t> plane, uint64_t plane_width, uint64_t plane_height, uint32_t passes);

// Darkens luma towards video-range black: (max(v - 16, 0) * 11) / 20 + 16.
uint8_t darken_luma(uint8_t v);
void darken_plane(std::span<uint8_t> plane);

}  // namespace tamsorin
