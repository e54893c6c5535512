#include "yuyv.h"

#include "row_pool.h"

namespace softcam {

namespace {

constexpr int32_t kMaxSide = 8192;

inline uint8_t luma(int r, int g, int b) { return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline uint8_t chroma_u(int r, int g, int b) { return uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); }
inline uint8_t chroma_v(int r, int g, int b) { return uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

}  // namespace

PixFormat yuyv_format(int32_t width, int32_t height) {
  if (width < 2 || height < 1 || width % 2 != 0 || width > kMaxSide || height > kMaxSide) return {};
  const uint32_t w = uint32_t(width), h = uint32_t(height);
  return {w, h, w * 2, w * 2 * h};
}

void bgr_row_to_yuyv(const uint8_t* __restrict bgr, uint8_t* __restrict yuyv, size_t width) {
  const size_t pairs = width / 2;
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t* p = bgr + i * 6;
    const int b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[3], g1 = p[4], r1 = p[5];
    const int r = (r0 + r1 + 1) >> 1, g = (g0 + g1 + 1) >> 1, b = (b0 + b1 + 1) >> 1;
    uint8_t* o = yuyv + i * 4;
    o[0] = luma(r0, g0, b0);
    o[1] = chroma_u(r, g, b);
    o[2] = luma(r1, g1, b1);
    o[3] = chroma_v(r, g, b);
  }
}

void bgr_to_yuyv(const uint8_t* bgr, uint8_t* yuyv, size_t width, size_t height) {
  for (size_t y = 0; y < height; ++y) bgr_row_to_yuyv(bgr + y * width * 3, yuyv + y * width * 2, width);
}

void bgr_to_yuyv(RowPool& pool, const uint8_t* bgr, uint8_t* yuyv, size_t width, size_t height) {
  pool.run(height, [&](size_t y0, size_t y1) {
    bgr_to_yuyv(bgr + y0 * width * 3, yuyv + y0 * width * 2, width, y1 - y0);
  });
}

}  // namespace softcam
