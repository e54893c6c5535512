/*
 * Softens and darkens a single 8-bit plane in place. Each pass averages along rows from the plane
 * into a scratch copy, then down columns from the copy back into the plane, so the result ends in
 * the caller's storage after any number of passes.
 */
#include "frame/blur.h"

#include <algorithm>
#include <vector>

namespace tamsorin {

void blur_plane(std::span<uint8_t> plane, uint64_t w, uint64_t h, uint32_t passes) {
  // Compares by division, so that w * h cannot overflow before it sizes the scratch copy.
  if (w == 0 || h == 0 || passes == 0 || w > plane.size() / h) return;
  std::vector<uint8_t> work(w * h);
  uint8_t* p = plane.data();
  uint8_t* t = work.data();
  for (uint32_t pass = 0; pass < passes; ++pass) {
    for (uint64_t y = 0; y < h; ++y) {
      const uint8_t* in = p + y * w;
      uint8_t* out = t + y * w;
      for (uint64_t x = 0; x < w; ++x) {
        const uint64_t lo = x == 0 ? 0 : x - 1, hi = std::min(x + 1, w - 1);
        uint32_t sum = 0;
        for (uint64_t i = lo; i <= hi; ++i) sum += in[i];
        out[x] = uint8_t(sum / uint32_t(hi - lo + 1));
      }
    }
    for (uint64_t y = 0; y < h; ++y) {
      const uint64_t lo = y == 0 ? 0 : y - 1, hi = std::min(y + 1, h - 1);
      const uint32_t n = uint32_t(hi - lo + 1);
      uint8_t* out = p + y * w;
      for (uint64_t x = 0; x < w; ++x) {
        uint32_t sum = 0;
        for (uint64_t r = lo; r <= hi; ++r) sum += t[r * w + x];
        out[x] = uint8_t(sum / n);
      }
    }
  }
}

// 235 becomes 219 * 11 / 20 + 16 = 136, while 16 and below become 16.
uint8_t darken_luma(uint8_t v) { return uint8_t((std::max(int(v) - 16, 0) * 11) / 20 + 16); }

void darken_plane(std::span<uint8_t> plane) {
  for (uint8_t& v : plane) v = darken_luma(v);
}

}  // namespace tamsorin
