#pragma once
// Pictures and per-pixel references shared by the frame tests.
#include <cstdint>
#include <random>
#include <vector>

#include "frame/frame.h"

namespace tamsorin::test {

// A picture of random samples, reproducible from `seed`.
inline I420Frame random_frame(uint64_t w, uint64_t h, uint32_t seed) {
  I420Frame f = make_frame(w, h);
  std::mt19937 rng(seed);
  for (uint8_t& b : f.data) b = uint8_t(rng());
  return f;
}

inline std::vector<uint8_t> random_plane(uint64_t w, uint64_t h, uint32_t seed) {
  std::vector<uint8_t> p(w * h);
  std::mt19937 rng(seed);
  for (uint8_t& b : p) b = uint8_t(rng());
  return p;
}

// A picture whose samples tell where they came from: Y = (x + 3y) mod 251,
// U = (x + 5y + 1) mod 241, V = (7x + y + 2) mod 239 (chroma coordinates).
inline I420Frame pattern_frame(uint64_t w, uint64_t h) {
  I420Frame f = make_frame(w, h);
  for (uint64_t y = 0; y < f.height; ++y)
    for (uint64_t x = 0; x < f.width; ++x) f.data[y * f.width + x] = uint8_t((x + 3 * y) % 251);
  const uint64_t cw = f.width / 2, ch = f.height / 2;
  for (uint64_t y = 0; y < ch; ++y)
    for (uint64_t x = 0; x < cw; ++x) {
      f.data[luma_size(f) + y * cw + x] = uint8_t((x + 5 * y + 1) % 241);
      f.data[luma_size(f) + chroma_size(f) + y * cw + x] = uint8_t((7 * x + y + 2) % 239);
    }
  return f;
}

inline uint8_t luma_at(const I420Frame& f, uint64_t x, uint64_t y) { return f.data[y * f.width + x]; }
inline uint8_t u_at(const I420Frame& f, uint64_t x, uint64_t y) { return f.data[luma_size(f) + y * (f.width / 2) + x]; }
inline uint8_t v_at(const I420Frame& f, uint64_t x, uint64_t y) {
  return f.data[luma_size(f) + chroma_size(f) + y * (f.width / 2) + x];
}

// Nearest-neighbour stretch of one plane, pixel by pixel.
inline std::vector<uint8_t> naive_stretch(const uint8_t* src, uint64_t sw, uint64_t sh, uint64_t dw, uint64_t dh) {
  std::vector<uint8_t> out(dw * dh);
  for (uint64_t y = 0; y < dh; ++y)
    for (uint64_t x = 0; x < dw; ++x) {
      const uint64_t sx = std::min(x * sw / dw, sw - 1), sy = std::min(y * sh / dh, sh - 1);
      out[y * dw + x] = src[sy * sw + sx];
    }
  return out;
}

// The whole picture stretched, plane by plane.
inline I420Frame naive_scale(const I420Frame& f, uint64_t w, uint64_t h) {
  I420Frame out = make_frame(w, h);
  const auto y = naive_stretch(f.data.data(), f.width, f.height, out.width, out.height);
  const auto u = naive_stretch(f.data.data() + luma_size(f), f.width / 2, f.height / 2, out.width / 2, out.height / 2);
  const auto v = naive_stretch(f.data.data() + luma_size(f) + chroma_size(f), f.width / 2, f.height / 2, out.width / 2,
                               out.height / 2);
  std::copy(y.begin(), y.end(), out.data.begin());
  std::copy(u.begin(), u.end(), out.data.begin() + luma_size(out));
  std::copy(v.begin(), v.end(), out.data.begin() + luma_size(out) + chroma_size(out));
  return out;
}

}  // namespace tamsorin::test
