/*
 * Draws a flat coloured field, then overwrites luma alone with a ring and a filled disc around the
 * centre, so both shapes keep the field's chroma.
 */
#include "frame/placeholder.h"

#include <algorithm>
#include <cmath>

namespace tamsorin {

I420Frame placeholder_frame(uint64_t width, uint64_t height) {
  I420Frame f = make_frame(width, height);
  const uint64_t w = f.width, h = f.height;
  std::fill_n(f.data.begin(), luma_size(f), kIdleFieldY);
  std::fill_n(f.data.begin() + luma_size(f), chroma_size(f), kIdleU);
  std::fill(f.data.begin() + luma_size(f) + chroma_size(f), f.data.end(), kIdleV);

  const float cx = float(w) * 0.5f, cy = float(h) * 0.5f;
  // The shapes scale with the shorter side: at 1280 x 720, r is 86.4, the ring spans about 76 to
  // 96.8 and the disc ends near 30.2.
  const float r = float(std::min(w, h)) * 0.12f;
  const float ring_half = 0.12f * r;
  const float disc = 0.35f * r;
  uint8_t* luma = f.data.data();
  for (uint64_t y = 0; y < h; ++y) {
    const float dy = float(y) - cy;
    for (uint64_t x = 0; x < w; ++x) {
      const float dx = float(x) - cx;
      const float d = std::sqrt(dx * dx + dy * dy);
      if (ring_half > std::fabs(d - r)) {
        luma[y * w + x] = kIdleRingY;
      } else if (disc > d) {
        luma[y * w + x] = kIdleDiscY;
      }
    }
  }
  return f;
}

}  // namespace tamsorin
