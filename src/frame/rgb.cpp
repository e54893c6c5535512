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

// Two 16-bit multipliers for _mm256_madd_epi16: `a` for the even lane, `b` for
// the odd one.
constexpr int32_t pair(int16_t a, int16_t b) { return int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16); }

// pshufb masks that spread 16 samples of one channel over the 48 bytes of 16
// packed pixels: kSpread[k][c] places channel c into output bytes 16k..16k+15.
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

__attribute__((target("avx2"))) inline __m128i to_bytes(__m256i lo, __m256i hi) {
  // madd/unpack work within 128-bit lanes; packs undoes unpack's order, so the
  // 16 results come out in pixel order.
  const __m256i words = _mm256_packs_epi32(lo, hi);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

__attribute__((target("avx2"))) void rgb24_row_avx2_impl(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                          uint8_t* out, uint64_t width, bool bgr) {
  const __m128i k16 = _mm_set1_epi8(16);
  const __m256i k128w = _mm256_set1_epi16(128);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i round = _mm256_set1_epi32(128);
  const __m256i cr = _mm256_set1_epi32(pair(298, 409));  // (Y', E)
  const __m256i cg = _mm256_set1_epi32(pair(298, -100));  // (Y', D)
  const __m256i cg2 = _mm256_set1_epi32(pair(-208, 128));  // (E, 1): the rounding term rides along
  const __m256i cb = _mm256_set1_epi32(pair(298, 516));  // (Y', D)
  __m128i mask[3][3];
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c) mask[k][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.m[k][c].data()));

  uint64_t x = 0;
  for (; x + 16 <= width; x += 16) {
    // max(Y, 16) - 16 is a saturating subtraction.
    const __m128i yb = _mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)), k16);
    const __m128i ub = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
    const __m256i yw = _mm256_cvtepu8_epi16(yb);
    const __m256i dw = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(ub, ub)), k128w);
    const __m256i ew = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(vb, vb)), k128w);

    const __m256i ye_lo = _mm256_unpacklo_epi16(yw, ew), ye_hi = _mm256_unpackhi_epi16(yw, ew);
    const __m256i yd_lo = _mm256_unpacklo_epi16(yw, dw), yd_hi = _mm256_unpackhi_epi16(yw, dw);
    const __m256i e1_lo = _mm256_unpacklo_epi16(ew, ones), e1_hi = _mm256_unpackhi_epi16(ew, ones);

    const __m128i r = to_bytes(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(ye_lo, cr), round), 8),
                               _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(ye_hi, cr), round), 8));
    const __m128i g =
        to_bytes(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yd_lo, cg), _mm256_madd_epi16(e1_lo, cg2)), 8),
                 _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yd_hi, cg), _mm256_madd_epi16(e1_hi, cg2)), 8));
    const __m128i b = to_bytes(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yd_lo, cb), round), 8),
                               _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yd_hi, cb), round), 8));
    const __m128i c0 = bgr ? b : r, c2 = bgr ? r : b;
    for (int k = 0; k < 3; ++k) {
      const __m128i o = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c0, mask[k][0]), _mm_shuffle_epi8(g, mask[k][1])),
                                     _mm_shuffle_epi8(c2, mask[k][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 16 * k), o);
    }
  }
  // x is a multiple of 16, so the rest starts on a chroma boundary.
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
