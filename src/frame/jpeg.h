#pragma once
// The JPEG encoder: baseline JFIF from packed 8-bit RGB, all three components
// at full resolution, the standard tables scaled by the quality.
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace tamsorin {

Result<std::vector<uint8_t>> encode_jpeg_rgb(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                             int quality);

}  // namespace tamsorin
