/*
 * Converts packed blue-green-red pictures to packed 4:2:2, where two pixels share one U and one V,
 * so 6 bytes become 4. A row converter comes in a plain form and, on x86-64, SSSE3 and AVX2 forms
 * that must give the same bytes; the widest one the processor runs is picked once and kept. Whole
 * pictures go through it row by row, and the pool versions split the rows among threads. The wide
 * forms hand what is left of a row down to the next narrower form, ending in the plain one.
 */
#include "yuyv.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "row_pool.h"

namespace softcam {

namespace {

constexpr int32_t kMaxSide = 8192;

// The weights add up to 220, so the result stays within 16 to 235: white gives (220 * 255 + 128)
// >> 8 = 219, plus 16 is 235, and black gives 16. The 128 rounds to nearest before the shift.
inline uint8_t luma(int r, int g, int b) { return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
// The weights of each chroma sum cancel out, so any grey gives exactly 128. The extremes are 16
// and 240: full blue gives (112 * 255 + 128) >> 8 = 112, plus 128. Sums can be negative, and the
// shift then rounds down, which the vector forms have to reproduce.
inline uint8_t chroma_u(int r, int g, int b) { return uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); }
inline uint8_t chroma_v(int r, int g, int b) { return uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

}  // namespace

// An odd width is refused because pixels are stored in pairs. Refusal is an empty format, which
// scCreateCamera recognises by its zero sizeimage. 640 x 480 gives 1280 bytes a line and 614400 in
// all; the largest size gives 2^27 bytes, well within 32 bits.
PixFormat yuyv_format(int32_t width, int32_t height) {
  if (width < 2 || height < 1 || width % 2 != 0 || width > kMaxSide || height > kMaxSide) return {};
  const uint32_t w = uint32_t(width), h = uint32_t(height);
  return {w, h, w * 2, w * 2 * h};
}

namespace {

// The reference for the other forms, and the one that finishes their rows. An odd last pixel would
// be left out, and a width of 0 writes nothing.
void plain_row(const uint8_t* __restrict bgr, uint8_t* __restrict yuyv, size_t width) {
  const size_t pairs = width / 2;
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t* p = bgr + i * 6;
    const int b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[3], g1 = p[4], r1 = p[5];
    // Chroma comes from the pair's average, rounded up at halves: 255 and 0 give 128.
    const int r = (r0 + r1 + 1) >> 1, g = (g0 + g1 + 1) >> 1, b = (b0 + b1 + 1) >> 1;
    uint8_t* o = yuyv + i * 4;
    o[0] = luma(r0, g0, b0);
    o[1] = chroma_u(r, g, b);
    o[2] = luma(r1, g1, b1);
    o[3] = chroma_v(r, g, b);
  }
}

#if defined(__x86_64__)
// The same arithmetic, 16 pixels a step: SSSE3 byte shuffles split the
// blue, green and red bytes, 16-bit lanes hold the sums (they fit unsigned,
// and the chroma sums are offset by 128 * 256 so that the wrapped lanes end
// up exactly where the arithmetic shift of the plain row does).
__attribute__((target("ssse3"))) void ssse3_row(const uint8_t* __restrict bgr, uint8_t* __restrict yuyv, size_t width) {
  // Each mask takes one colour from one of the three 16-byte loads and puts it at its final pixel
  // position. An index of -128 has its top bit set, which makes the shuffle write zero, so the
  // three partial results can simply be ORed. Blue, for example, sits at bytes 0 to 15 for pixels
  // 0 to 5, then at 18 to 30 for pixels 6 to 10, then at 33 to 45 for pixels 11 to 15.
  const __m128i b0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  const __m128i b1 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, 2, 5, 8, 11, 14, -128, -128, -128, -128, -128);
  const __m128i b2 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 1, 4, 7, 10, 13);
  const __m128i g0 = _mm_setr_epi8(1, 4, 7, 10, 13, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  const __m128i g1 = _mm_setr_epi8(-128, -128, -128, -128, -128, 0, 3, 6, 9, 12, 15, -128, -128, -128, -128, -128);
  const __m128i g2 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 2, 5, 8, 11, 14);
  const __m128i r0 = _mm_setr_epi8(2, 5, 8, 11, 14, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  const __m128i r1 = _mm_setr_epi8(-128, -128, -128, -128, -128, 1, 4, 7, 10, 13, -128, -128, -128, -128, -128, -128);
  const __m128i r2 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 3, 6, 9, 12, 15);
  const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(0x00FF);
  const __m128i k66 = _mm_set1_epi16(66), k129 = _mm_set1_epi16(129), k25 = _mm_set1_epi16(25);
  const __m128i k112 = _mm_set1_epi16(112), k38 = _mm_set1_epi16(38), k74 = _mm_set1_epi16(74);
  const __m128i k94 = _mm_set1_epi16(94), k18 = _mm_set1_epi16(18);
  const __m128i y_round = _mm_set1_epi16(128), y_base = _mm_set1_epi16(16);
  // The chroma sums reach 28560 either way, so with this offset they lie between 4336 and 61456
  // and never go below zero. The logical shift by 8 then also delivers the + 128 of the plain
  // formula: grey gives 32896 >> 8 = 128.
  const __m128i c_round = _mm_set1_epi16(128 + 128 * 256);
  size_t x = 0;
  // A step reads exactly 48 bytes and writes 32, so it never goes past the end of the row.
  for (; x + 16 <= width; x += 16) {
    const uint8_t* p = bgr + x * 3;
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i b =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, b0), _mm_shuffle_epi8(a1, b1)), _mm_shuffle_epi8(a2, b2));
    const __m128i g =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, g0), _mm_shuffle_epi8(a1, g1)), _mm_shuffle_epi8(a2, g2));
    const __m128i r =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, r0), _mm_shuffle_epi8(a1, r1)), _mm_shuffle_epi8(a2, r2));
    // The sum can reach 56228, beyond a signed 16-bit value, so the shift must be the logical one;
    // an arithmetic shift would turn bright pixels negative.
    auto luma8 = [&](__m128i rr, __m128i gg, __m128i bb) {
      __m128i t = _mm_add_epi16(_mm_mullo_epi16(rr, k66), _mm_mullo_epi16(gg, k129));
      t = _mm_add_epi16(_mm_add_epi16(t, _mm_mullo_epi16(bb, k25)), y_round);
      return _mm_add_epi16(_mm_srli_epi16(t, 8), y_base);
    };
    const __m128i y =
        _mm_packus_epi16(luma8(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero)),
                         luma8(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero)));
    // Each pair's average, as the plain row takes it: (a + b + 1) >> 1.
    const __m128i ra = _mm_avg_epu16(_mm_and_si128(r, low), _mm_srli_epi16(r, 8));
    // Even pixels lie in the low byte of each 16-bit lane and odd ones in the high byte, so the
    // mask and the shift separate the two halves of each pair.
    const __m128i ga = _mm_avg_epu16(_mm_and_si128(g, low), _mm_srli_epi16(g, 8));
    const __m128i ba = _mm_avg_epu16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8));
    __m128i u = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(ba, k112), c_round),
                              _mm_add_epi16(_mm_mullo_epi16(ra, k38), _mm_mullo_epi16(ga, k74)));
    __m128i v = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(ra, k112), c_round),
                              _mm_add_epi16(_mm_mullo_epi16(ga, k94), _mm_mullo_epi16(ba, k18)));
    u = _mm_packus_epi16(_mm_srli_epi16(u, 8), zero);
    v = _mm_packus_epi16(_mm_srli_epi16(v, 8), zero);
    // Interleaving twice gives the output order: first U0 V0 U1 V1, then with luma Y0 U0 Y1 V0.
    const __m128i uv = _mm_unpacklo_epi8(u, v);
    uint8_t* o = yuyv + x * 2;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(y, uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(y, uv));
  }
  // At most 15 pixels are left. x is a multiple of 16, so no pair is split between the two forms.
  plain_row(bgr + x * 3, yuyv + x * 2, width - x);
}

// The 256-bit byte shuffle looks only within its own 128-bit lane, so both lanes need the same
// mask.
__attribute__((target("avx2"))) inline __m256i lanes(__m128i m) { return _mm256_broadcastsi128_si256(m); }

__attribute__((target("avx2"))) inline __m256i load2(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

__attribute__((target("avx2"))) inline __m256i luma16(__m256i r, __m256i g, __m256i b) {
  __m256i t =
      _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(66)), _mm256_mullo_epi16(g, _mm256_set1_epi16(129)));
  t = _mm256_add_epi16(_mm256_add_epi16(t, _mm256_mullo_epi16(b, _mm256_set1_epi16(25))), _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srli_epi16(t, 8), _mm256_set1_epi16(16));
}

// The SSSE3 step over 32 pixels: each 128-bit lane holds the 16 pixels the
// SSSE3 form would, so its shuffles and its arithmetic carry over lane by
// lane, and only the stores put the two lanes' halves back in order.
__attribute__((target("avx2"))) void avx2_row(const uint8_t* __restrict bgr, uint8_t* __restrict yuyv, size_t width) {
  const __m256i b0 =
      lanes(_mm_setr_epi8(0, 3, 6, 9, 12, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128));
  const __m256i b1 =
      lanes(_mm_setr_epi8(-128, -128, -128, -128, -128, -128, 2, 5, 8, 11, 14, -128, -128, -128, -128, -128));
  const __m256i b2 =
      lanes(_mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 1, 4, 7, 10, 13));
  const __m256i g0 =
      lanes(_mm_setr_epi8(1, 4, 7, 10, 13, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128));
  const __m256i g1 =
      lanes(_mm_setr_epi8(-128, -128, -128, -128, -128, 0, 3, 6, 9, 12, 15, -128, -128, -128, -128, -128));
  const __m256i g2 =
      lanes(_mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 2, 5, 8, 11, 14));
  const __m256i r0 =
      lanes(_mm_setr_epi8(2, 5, 8, 11, 14, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128));
  const __m256i r1 =
      lanes(_mm_setr_epi8(-128, -128, -128, -128, -128, 1, 4, 7, 10, 13, -128, -128, -128, -128, -128, -128));
  const __m256i r2 =
      lanes(_mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 3, 6, 9, 12, 15));
  const __m256i zero = _mm256_setzero_si256(), low = _mm256_set1_epi16(0x00FF);
  const __m256i k112 = _mm256_set1_epi16(112), k38 = _mm256_set1_epi16(38), k74 = _mm256_set1_epi16(74);
  const __m256i k94 = _mm256_set1_epi16(94), k18 = _mm256_set1_epi16(18);
  const __m256i c_round = _mm256_set1_epi16(128 + 128 * 256);
  size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* p = bgr + x * 3;
    // The low lanes take bytes 0 to 47, pixels 0 to 15, and the high lanes bytes 48 to 95, pixels
    // 16 to 31.
    const __m256i a0 = load2(p, p + 48), a1 = load2(p + 16, p + 64), a2 = load2(p + 32, p + 80);
    const __m256i b = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a0, b0), _mm256_shuffle_epi8(a1, b1)),
                                      _mm256_shuffle_epi8(a2, b2));
    const __m256i g = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a0, g0), _mm256_shuffle_epi8(a1, g1)),
                                      _mm256_shuffle_epi8(a2, g2));
    const __m256i r = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a0, r0), _mm256_shuffle_epi8(a1, r1)),
                                      _mm256_shuffle_epi8(a2, r2));
    // Unpacking and packing both work within a lane, so they cancel out and luma stays in pixel
    // order.
    const __m256i y = _mm256_packus_epi16(
        luma16(_mm256_unpacklo_epi8(r, zero), _mm256_unpacklo_epi8(g, zero), _mm256_unpacklo_epi8(b, zero)),
        luma16(_mm256_unpackhi_epi8(r, zero), _mm256_unpackhi_epi8(g, zero), _mm256_unpackhi_epi8(b, zero)));
    const __m256i ra = _mm256_avg_epu16(_mm256_and_si256(r, low), _mm256_srli_epi16(r, 8));
    const __m256i ga = _mm256_avg_epu16(_mm256_and_si256(g, low), _mm256_srli_epi16(g, 8));
    const __m256i ba = _mm256_avg_epu16(_mm256_and_si256(b, low), _mm256_srli_epi16(b, 8));
    __m256i u = _mm256_sub_epi16(_mm256_add_epi16(_mm256_mullo_epi16(ba, k112), c_round),
                                 _mm256_add_epi16(_mm256_mullo_epi16(ra, k38), _mm256_mullo_epi16(ga, k74)));
    __m256i v = _mm256_sub_epi16(_mm256_add_epi16(_mm256_mullo_epi16(ra, k112), c_round),
                                 _mm256_add_epi16(_mm256_mullo_epi16(ga, k94), _mm256_mullo_epi16(ba, k18)));
    u = _mm256_packus_epi16(_mm256_srli_epi16(u, 8), zero);
    v = _mm256_packus_epi16(_mm256_srli_epi16(v, 8), zero);
    const __m256i uv = _mm256_unpacklo_epi8(u, v);
    const __m256i lo = _mm256_unpacklo_epi8(y, uv), hi = _mm256_unpackhi_epi8(y, uv);
    uint8_t* o = yuyv + x * 2;
    // lo holds pixels 0 to 7 and 16 to 23, hi holds 8 to 15 and 24 to 31. 0x20 joins their low
    // lanes into pixels 0 to 15, and 0x31 their high lanes into 16 to 31.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  // Up to 31 pixels are left: at most one SSSE3 step, then the plain row.
  ssse3_row(bgr + x * 3, yuyv + x * 2, width - x);
}
#endif

using RowFn = void (*)(const uint8_t*, uint8_t*, size_t);

// Every form, the plain one first; a form the processor cannot run is null.
std::vector<YuyvRowForm> all_forms() {
  std::vector<YuyvRowForm> forms{{"plain", plain_row}};
#if defined(__x86_64__)
  forms.push_back({"ssse3", __builtin_cpu_supports("ssse3") ? ssse3_row : nullptr});
  forms.push_back({"avx2", __builtin_cpu_supports("avx2") ? avx2_row : nullptr});
#endif
  return forms;
}

// The last form that can run wins, so all_forms must list them from slowest to fastest.
RowFn best_row() {
  RowFn best = plain_row;
  for (const auto& f : all_forms())
    if (f.row) best = f.row;
  return best;
}

}  // namespace

std::vector<YuyvRowForm> yuyv_row_forms() {
  std::vector<YuyvRowForm> forms;
  for (const auto& f : all_forms())
    if (f.row) forms.push_back(f);
  return forms;
}

void bgr_row_to_yuyv_plain(const uint8_t* bgr, uint8_t* yuyv, size_t width) { plain_row(bgr, yuyv, width); }

void bgr_row_to_yuyv(const uint8_t* bgr, uint8_t* yuyv, size_t width) {
  // Chosen on the first call. Pool threads may arrive here together, and the language guarantees
  // that a local static is initialised only once.
  static const RowFn row = best_row();
  row(bgr, yuyv, width);
}

void bgr_to_yuyv(const uint8_t* bgr, uint8_t* yuyv, size_t width, size_t height) {
  for (size_t y = 0; y < height; ++y) bgr_row_to_yuyv(bgr + y * width * 3, yuyv + y * width * 2, width);
}

// Each chunk covers its own rows of both buffers, so the threads need no locking. Capturing by
// reference holds because run returns only when every chunk is done.
void bgr_to_yuyv(RowPool& pool, const uint8_t* bgr, uint8_t* yuyv, size_t width, size_t height) {
  pool.run(height,
           [&](size_t y0, size_t y1) { bgr_to_yuyv(bgr + y0 * width * 3, yuyv + y0 * width * 2, width, y1 - y0); });
}

// One thread for each full kPixelsPerThread pixels, kept between 1 and 64. The division rounds
// down, so a picture with less than twice that many pixels stays on the caller alone.
unsigned send_threads(size_t width, size_t height) {
  return unsigned(std::max<size_t>(1, std::min<size_t>(64, width * height / kPixelsPerThread)));
}

// Differs from the pool version of bgr_to_yuyv only in capping the threads by picture size; the
// output is the same.
void send_to_yuyv(RowPool& pool, const uint8_t* bgr, uint8_t* yuyv, size_t width, size_t height) {
  pool.run(
      height, [&](size_t y0, size_t y1) { bgr_to_yuyv(bgr + y0 * width * 3, yuyv + y0 * width * 2, width, y1 - y0); },
      send_threads(width, height));
}

}  // namespace softcam
