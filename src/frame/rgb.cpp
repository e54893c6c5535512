#include "frame/rgb.h"

#include <algorithm>
#include <array>

#include "frame/rgb_rows.h"
#include "frame/row_chunks.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tamsorin {

namespace frame_detail {

void rgb24_row_plain(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint64_t width, bool bgr) {
  const int first = bgr ? 2 : 0, third = bgr ? 0 : 2;
  for (uint64_t x = 0; x < width; ++x) {
    const int32_t luma = std::max<int32_t>(y[x], 16);
    const int32_t c = 298 * (luma - 16);
    const int32_t d = int32_t(u[x / 2]) - 128;
    const int32_t e = int32_t(v[x / 2]) - 128;
    const int32_t r = (c + 409 * e + 128) >> 8;
    const int32_t g = (c - 100 * d - 208 * e + 128) >> 8;
    const int32_t b = (c + 516 * d + 128) >> 8;
    uint8_t* px = out + 3 * x;
    px[first] = uint8_t(std::clamp(r, 0, 255));
    px[1] = uint8_t(std::clamp(g, 0, 255));
    px[third] = uint8_t(std::clamp(b, 0, 255));
  }
}

#if defined(__x86_64__)
namespace {

// pshufb masks that spread 16 samples of one channel over the 48 bytes of 16
// packed pixels: m[k][c] places channel c into output bytes 16k..16k+15.
struct SpreadMasks {
  alignas(16) std::array<std::array<std::array<int8_t, 16>, 3>, 3> m{};
  constexpr SpreadMasks() {
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i) {
          const int o = 16 * k + i;
          m[k][c][i] = o % 3 == c ? int8_t(o / 3) : int8_t(-128);
        }
  }
};
constexpr SpreadMasks kSpread;

// The formula in 16-bit lanes, exactly: 298 = 256 + 42, 409 = 512 - 103,
// -208 = -256 + 48 and 516 = 512 + 4, and (256a + x) >> 8 = a + (x >> 8), so
//   R = Y' + 2E + ((42Y' - 103E + 128) >> 8)
//   G = Y' - E + ((42Y' - 100D + 48E + 128) >> 8)
//   B = Y' + 2D + ((42Y' + 4D + 128) >> 8)
// with Y' = max(Y, 16) - 16; every partial sum stays within 16 bits, and the
// final saturating pack to bytes is the clamp to 0..255.
struct Rgb16 {
  __m256i r, g, b;
};

__attribute__((target("avx2"))) inline Rgb16 rgb16(__m256i y, __m256i d, __m256i e) {
  const __m256i base = _mm256_add_epi16(_mm256_mullo_epi16(y, _mm256_set1_epi16(42)), _mm256_set1_epi16(128));
  const __m256i r = _mm256_srai_epi16(_mm256_add_epi16(base, _mm256_mullo_epi16(e, _mm256_set1_epi16(-103))), 8);
  const __m256i g =
      _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(base, _mm256_mullo_epi16(d, _mm256_set1_epi16(-100))),
                                         _mm256_mullo_epi16(e, _mm256_set1_epi16(48))),
                        8);
  const __m256i b = _mm256_srai_epi16(_mm256_add_epi16(base, _mm256_slli_epi16(d, 2)), 8);
  return {_mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(e, e)), r), _mm256_add_epi16(_mm256_sub_epi16(y, e), g),
          _mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(d, d)), b)};
}

// Two halves of 16 words to 32 bytes in pixel order.
__attribute__((target("avx2"))) inline __m256i to_bytes(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

__attribute__((target("avx2"))) void rgb24_row_avx2_impl(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                         uint8_t* out, uint64_t width, bool bgr) {
  const __m256i k16 = _mm256_set1_epi8(16);
  const __m256i k128 = _mm256_set1_epi16(128);
  __m256i mask[3][3];
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c)
      mask[k][c] =
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.m[k][c].data())));

  uint64_t x = 0;
  for (; x + 32 <= width; x += 32) {
    // max(Y, 16) - 16 is a saturating subtraction.
    const __m256i yb = _mm256_subs_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x)), k16);
    const __m128i ub = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
    const __m256i y0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(yb));
    const __m256i y1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(yb, 1));
    const __m256i d0 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(ub, ub)), k128);
    const __m256i d1 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(ub, ub)), k128);
    const __m256i e0 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(vb, vb)), k128);
    const __m256i e1 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(vb, vb)), k128);
    const Rgb16 a = rgb16(y0, d0, e0), b = rgb16(y1, d1, e1);
    // Low lane: pixels 0..15, high lane: 16..31.
    const __m256i r8 = to_bytes(a.r, b.r), g8 = to_bytes(a.g, b.g), b8 = to_bytes(a.b, b.b);
    const __m256i c0 = bgr ? b8 : r8, c2 = bgr ? r8 : b8;
    __m256i o[3];
    for (int k = 0; k < 3; ++k)
      o[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(c0, mask[k][0]), _mm256_shuffle_epi8(g8, mask[k][1])),
                             _mm256_shuffle_epi8(c2, mask[k][2]));
    // o[k] holds bytes 16k.. of pixels 0..15 (low lane) and of 16..31 (high).
    uint8_t* p = out + 3 * x;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute2x128_si256(o[0], o[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm256_permute2x128_si256(o[2], o[0], 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 64), _mm256_permute2x128_si256(o[1], o[2], 0x31));
  }
  // x is a multiple of 32, so the rest starts on a chroma boundary.
  rgb24_row_plain(y + x, u + x / 2, v + x / 2, out + 3 * x, width - x, bgr);
}

}  // namespace

Rgb24Row rgb24_row_avx2() { return __builtin_cpu_supports("avx2") ? &rgb24_row_avx2_impl : nullptr; }
#else
Rgb24Row rgb24_row_avx2() { return nullptr; }
#endif

Rgb24Row rgb24_row_best() {
  static const Rgb24Row best = [] {
    const Rgb24Row avx2 = rgb24_row_avx2();
    return avx2 ? avx2 : &rgb24_row_plain;
  }();
  return best;
}

}  // namespace frame_detail

void to_rgb24(const I420Frame& frame, std::vector<uint8_t>& output, bool bgr) {
  if (!has_pixels(frame)) {
    output.clear();
    return;
  }
  const uint64_t w = frame.width, h = frame.height, row_bytes = w * 3;
  output.resize(row_bytes * h);
  const auto row = frame_detail::rgb24_row_best();
  const uint8_t* yp = y_plane(frame).data();
  const uint8_t* up = u_plane(frame).data();
  const uint8_t* vp = v_plane(frame).data();
  uint8_t* out = output.data();
  frame_detail::for_rows(h, row_bytes, [&](size_t r0, size_t r1) {
    for (uint64_t r = r0; r < r1; ++r) {
      const uint64_t c = (r / 2) * (w / 2);
      row(yp + r * w, up + c, vp + c, out + r * row_bytes, w, bgr);
    }
  });
}

}  // namespace tamsorin
