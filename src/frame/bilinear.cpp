/*
 * Scales an 8-bit plane to another size by bilinear interpolation. The whole-plane path works out
 * one tap per column, blends each source row sideways into floats, then mixes two such rows for
 * each destination row with the row blender chosen for the processor. The single-row path applies
 * the same formulas directly, without the intermediate plane. The vector blenders follow the plain
 * one's order of operations and hand it their last few pixels.
 */
#include "frame/bilinear.h"

#include <algorithm>
#include <vector>

#include "frame/row_chunks.h"
#include "frame/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tamsorin {

namespace {

// Where destination index i samples a source axis of s onto d, in single
// precision: the two source indices and their weights (w for i1, w1 = 1 - w
// for i0).
struct Tap {
  uint64_t i0, i1;
  float w, w1;
};

Tap tap(uint64_t i, uint64_t s, uint64_t d) {
  // Pixel centres are matched, hence the two halves. From 4 to 2 pixels, index 0 gives 0.5 * 4 / 2
  // - 0.5 = 0.5: an even mix of pixels 0 and 1.
  float f = ((float(i) + 0.5f) * float(s)) / float(d) - 0.5f;
  // From 2 to 4 pixels, index 0 gives -0.25 and index 3 gives 1.25; they become 0 and 1. A
  // negative value could not be converted to an unsigned index. s must be at least 1, which
  // planes_fit ensures.
  f = std::clamp(f, 0.0f, float(s - 1));
  const uint64_t i0 = uint64_t(f);  // in range: clamped above
  const float w = f - float(i0);
  return {i0, std::min(i0 + 1, s - 1), w, 1.0f - w};
}

// The cast cuts off the fraction, so callers add 0.5 first to round: 127.6 becomes 128.1 and then
// 128.
uint8_t to_byte(float v) { return uint8_t(std::clamp(v, 0.0f, 255.0f)); }

void blend_rows_plain(const float* top, const float* bottom, float wy, float wy1, uint8_t* out, uint64_t n) {
  for (uint64_t x = 0; x < n; ++x) out[x] = to_byte(bottom[x] * wy + top[x] * wy1 + 0.5f);
}

#if defined(__x86_64__)
void blend_rows_sse2(const float* top, const float* bottom, float wy, float wy1, uint8_t* out, uint64_t n) {
  const __m128 vw = _mm_set1_ps(wy), vw1 = _mm_set1_ps(wy1), half = _mm_set1_ps(0.5f);
  const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(255.0f);
  auto four = [&](uint64_t x) {
    __m128 v = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(bottom + x), vw), _mm_mul_ps(_mm_loadu_ps(top + x), vw1));
    // The same clamp and truncation as to_byte. Values are within 0 to 255 from here on, so the
    // saturating packs below change nothing.
    v = _mm_min_ps(_mm_max_ps(_mm_add_ps(v, half), lo), hi);
    return _mm_cvttps_epi32(v);
  };
  uint64_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i a = _mm_packs_epi32(four(x), four(x + 4));
    const __m128i b = _mm_packs_epi32(four(x + 8), four(x + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(a, b));
  }
  // The remaining 0 to 15 pixels; with n = 100, 96 are done above and 4 here.
  blend_rows_plain(top + x, bottom + x, wy, wy1, out + x, n - x);
}

// The target attribute allows AVX2 in this function whatever the build's baseline, so it may run
// only on a processor that has it; blend_for makes that depend on the requested level.
__attribute__((target("avx2"))) inline __m256i blend8(const float* top, const float* bottom, __m256 vw, __m256 vw1) {
  const __m256 half = _mm256_set1_ps(0.5f), lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(255.0f);
  __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(bottom), vw), _mm256_mul_ps(_mm256_loadu_ps(top), vw1));
  v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, half), lo), hi);
  return _mm256_cvttps_epi32(v);
}

__attribute__((target("avx2"))) void blend_rows_avx2(const float* top, const float* bottom, float wy, float wy1,
                                                     uint8_t* out, uint64_t n) {
  const __m256 vw = _mm256_set1_ps(wy), vw1 = _mm256_set1_ps(wy1);
  // After the packs the four-byte groups start at pixels 0, 8, 16, 24, 4, 12, 20, 28. Taking
  // groups 0, 4, 1, 5 and so on restores 0, 4, 8, 12 up to 28.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint64_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const __m256i a =
        _mm256_packs_epi32(blend8(top + x, bottom + x, vw, vw1), blend8(top + x + 8, bottom + x + 8, vw, vw1));
    const __m256i b = _mm256_packs_epi32(blend8(top + x + 16, bottom + x + 16, vw, vw1),
                                         blend8(top + x + 24, bottom + x + 24, vw, vw1));
    // The packs work per 128-bit lane; one permute puts the 32 bytes in order.
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
  }
  // With n = 60, 32 pixels are done above, 16 by SSE2 and 12 by the plain loop.
  blend_rows_sse2(top + x, bottom + x, wy, wy1, out + x, n - x);
}
#endif

using BlendRows = void (*)(const float*, const float*, float, float, uint8_t*, uint64_t);

BlendRows blend_for(frame_detail::Simd simd) {
#if defined(__x86_64__)
  if (simd == frame_detail::Simd::Avx2) return &blend_rows_avx2;
  if (simd == frame_detail::Simd::Sse2) return &blend_rows_sse2;
#endif
  (void)simd;
  return &blend_rows_plain;
}

bool planes_fit(std::span<const uint8_t> src, uint64_t sw, uint64_t sh, uint64_t dst_size, uint64_t dw, uint64_t dh) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return false;
  // Dividing avoids a product that could overflow: a 4 by 3 plane in 11 bytes gives 11 / 3 = 3,
  // less than 4, and is refused. A larger buffer is accepted.
  return sw <= src.size() / sh && dw <= dst_size / dh;
}

}  // namespace

void bilinear_rows(std::span<const uint8_t> src, uint64_t sw, uint64_t sh, std::span<uint8_t> row, uint64_t dw,
                   uint64_t dh, uint64_t y) {
  // The output is a single row, hence height 1. On a misfit the row is left untouched.
  if (!planes_fit(src, sw, sh, row.size(), dw, 1) || y >= dh) return;
  const Tap ty = tap(y, sh, dh);
  const uint8_t* r0 = src.data() + ty.i0 * sw;
  const uint8_t* r1 = src.data() + ty.i1 * sw;
  for (uint64_t x = 0; x < dw; ++x) {
    const Tap tx = tap(x, sw, dw);
    const float top = float(r0[tx.i1]) * tx.w + float(r0[tx.i0]) * tx.w1;
    const float bottom = float(r1[tx.i1]) * tx.w + float(r1[tx.i0]) * tx.w1;
    row[x] = to_byte(bottom * ty.w + top * ty.w1 + 0.5f);
  }
}

namespace frame_detail {

void bilinear_scale_plane_using(Simd simd, std::span<const uint8_t> src, uint64_t sw, uint64_t sh,
                                std::span<uint8_t> dst, uint64_t dw, uint64_t dh) {
  if (!planes_fit(src, sw, sh, dst.size(), dw, dh)) return;
  // The column taps are the same for every row, so they are worked out once.
  std::vector<Tap> cols(dw);
  for (uint64_t x = 0; x < dw; ++x) cols[x] = tap(x, sw, dw);

  // The horizontal blend depends only on the source row, so each source row is
  // blended once; every destination row then mixes two of these.
  std::vector<float> blended(sh * dw);
  frame_detail::for_rows(sh, dw * sizeof(float), [&](size_t r0, size_t r1) {
    for (uint64_t r = r0; r < r1; ++r) {
      const uint8_t* in = src.data() + r * sw;
      float* out = blended.data() + r * dw;
      for (uint64_t x = 0; x < dw; ++x) {
        const Tap& t = cols[x];
        out[x] = float(in[t.i1]) * t.w + float(in[t.i0]) * t.w1;
      }
    }
  });

  const BlendRows blend = blend_for(simd);
  // Reads rows that any range of the first pass may have written, so that pass must be complete
  // before this one begins. Each range writes only its own destination rows.
  frame_detail::for_rows(dh, dw, [&](size_t r0, size_t r1) {
    for (uint64_t y = r0; y < r1; ++y) {
      const Tap ty = tap(y, sh, dh);
      blend(blended.data() + ty.i0 * dw, blended.data() + ty.i1 * dw, ty.w, ty.w1, dst.data() + y * dw, dw);
    }
  });
}

}  // namespace frame_detail

void bilinear_scale_plane(std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                          std::span<uint8_t> destination_plane, uint64_t destination_width,
                          uint64_t destination_height) {
  frame_detail::bilinear_scale_plane_using(frame_detail::best_simd(), source_plane, source_width, source_height,
                                           destination_plane, destination_width, destination_height);
}

}  // namespace tamsorin
