#pragma once
// Colour conversion to packed 24-bit pixels (BT.601 video range, integers only).
#include <cstdint>
#include <vector>

#include "frame/frame.h"

namespace tamsorin {

// Sets `output` to exactly width x height x 3 bytes (reusing its storage) and
// writes every byte: R, G, B per pixel, or B, G, R when `bgr` is set. A picture
// without pixels leaves `output` empty.
void to_rgb24(const I420Frame& frame, std::vector<uint8_t>& output, bool bgr);

}  // namespace tamsorin
