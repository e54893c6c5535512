#include "frame/rotate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "frame/row_chunks.h"
#include "frame/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tamsorin {

namespace {

constexpr uint64_t kBand = 32;         // destination rows per band, and columns per tile
constexpr uint64_t kBlock = 16;        // one register transpose
constexpr uint64_t kBandsPerItem = 2;  // neighbours share source cache lines

// A quarter turn in any of its mirror and flip variants is a transpose with a
// direction per axis: destination row y reads source column col0 + col_step * y,
// destination column x reads source row row0 + row_step * x.
struct QuarterTurn {
  frame_detail::Simd simd;
  const uint8_t* src;
  uint8_t* dst;
  uint64_t sw, dw;
  int64_t col0, col_step, row0, row_step;

  const uint8_t* at(uint64_t x, uint64_t y) const {
    const uint64_t row = uint64_t(row0 + row_step * int64_t(x));
    const uint64_t col = uint64_t(col0 + col_step * int64_t(y));
    return src + row * sw + col;
  }
};

void turn_block_plain(const QuarterTurn& q, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1) {
  for (uint64_t y = y0; y < y1; ++y) {
    uint8_t* out = q.dst + y * q.dw;
    for (uint64_t x = x0; x < x1; ++x) out[x] = *q.at(x, y);
  }
}

#if defined(__x86_64__)
// Sixteen 8-byte source pieces (one per destination column) become eight
// destination rows of 16 bytes: interleaving bytes, words, double words and
// quad words. Few live registers, so nothing spills.
inline void transpose16x8(const uint8_t* const in[16], __m128i out[8]) {
  __m128i a[8];
#pragma GCC unroll 8
  for (int m = 0; m < 8; ++m)
    a[m] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in[2 * m])),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in[2 * m + 1])));
  // b: columns 0..3, c: columns 4..7, each for rows 4n..4n+3.
  __m128i b[4], c[4];
#pragma GCC unroll 4
  for (int n = 0; n < 4; ++n) {
    b[n] = _mm_unpacklo_epi16(a[2 * n], a[2 * n + 1]);
    c[n] = _mm_unpackhi_epi16(a[2 * n], a[2 * n + 1]);
  }
  // Rows 0..7 and 8..15 of column pairs (0,1), (2,3), (4,5), (6,7).
  const __m128i lo01 = _mm_unpacklo_epi32(b[0], b[1]), lo23 = _mm_unpackhi_epi32(b[0], b[1]);
  const __m128i hi01 = _mm_unpacklo_epi32(b[2], b[3]), hi23 = _mm_unpackhi_epi32(b[2], b[3]);
  const __m128i lo45 = _mm_unpacklo_epi32(c[0], c[1]), lo67 = _mm_unpackhi_epi32(c[0], c[1]);
  const __m128i hi45 = _mm_unpacklo_epi32(c[2], c[3]), hi67 = _mm_unpackhi_epi32(c[2], c[3]);
  out[0] = _mm_unpacklo_epi64(lo01, hi01);
  out[1] = _mm_unpackhi_epi64(lo01, hi01);
  out[2] = _mm_unpacklo_epi64(lo23, hi23);
  out[3] = _mm_unpackhi_epi64(lo23, hi23);
  out[4] = _mm_unpacklo_epi64(lo45, hi45);
  out[5] = _mm_unpackhi_epi64(lo45, hi45);
  out[6] = _mm_unpacklo_epi64(lo67, hi67);
  out[7] = _mm_unpackhi_epi64(lo67, hi67);
}

void turn_block16(const QuarterTurn& q, uint64_t x0, uint64_t y0) {
  // Piece k starts in source row (x0 + k) at the lowest column the block needs.
  const uint64_t first_y = q.col_step > 0 ? y0 : y0 + kBlock - 1;
  const uint8_t* in[16];
#pragma GCC unroll 16
  for (uint64_t k = 0; k < kBlock; ++k) in[k] = q.at(x0 + k, first_y);
#pragma GCC unroll 2
  for (uint64_t half = 0; half < 2; ++half) {
    __m128i r[8];
    transpose16x8(in, r);
#pragma GCC unroll 8
    for (uint64_t j = 0; j < 8; ++j) {
      const uint64_t col = 8 * half + j;
      const uint64_t y = q.col_step > 0 ? y0 + col : y0 + kBlock - 1 - col;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q.dst + y * q.dw + x0), r[j]);
    }
#pragma GCC unroll 16
    for (uint64_t k = 0; k < kBlock; ++k) in[k] += 8;
  }
}

// The same 16 x 16 block with AVX2: source row k in the low lane and row k + 8
// in the high lane, so each lane does an 8 x 16 transpose and one permute per
// register pairs the halves of two destination rows.
__attribute__((target("avx2"))) void turn_block16_avx2(const QuarterTurn& q, uint64_t x0, uint64_t y0) {
  const uint64_t first_y = q.col_step > 0 ? y0 : y0 + kBlock - 1;
  __m256i r[8];
#pragma GCC unroll 8
  for (uint64_t k = 0; k < 8; ++k) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.at(x0 + k, first_y)));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.at(x0 + k + 8, first_y)));
    r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
  __m256i a[8], b[8];
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {  // a[2m]: columns 0..7, a[2m+1]: 8..15 of rows 2m, 2m+1
    a[2 * m] = _mm256_unpacklo_epi8(r[2 * m], r[2 * m + 1]);
    a[2 * m + 1] = _mm256_unpackhi_epi8(r[2 * m], r[2 * m + 1]);
  }
#pragma GCC unroll 2
  for (int p = 0; p < 2; ++p)  // b[4h + 2p + i]: columns 8h + 4i .. +3 of rows 4p .. 4p+3
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      b[4 * h + 2 * p] = _mm256_unpacklo_epi16(a[4 * p + h], a[4 * p + 2 + h]);
      b[4 * h + 2 * p + 1] = _mm256_unpackhi_epi16(a[4 * p + h], a[4 * p + 2 + h]);
    }
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {  // columns 4g .. 4g+3 of rows 0..7 (per lane)
    const __m256i p0 = b[(g / 2) * 4 + (g % 2)], p1 = b[(g / 2) * 4 + 2 + (g % 2)];
    const __m256i c01 = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(p0, p1), 0xD8);
    const __m256i c23 = _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(p0, p1), 0xD8);
    const __m256i cols[2] = {c01, c23};
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i)
#pragma GCC unroll 2
      for (int l = 0; l < 2; ++l) {
        const uint64_t col = 4 * g + 2 * i + l;
        const uint64_t y = q.col_step > 0 ? y0 + col : y0 + kBlock - 1 - col;
        const __m128i row = l == 0 ? _mm256_castsi256_si128(cols[i]) : _mm256_extracti128_si256(cols[i], 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q.dst + y * q.dw + x0), row);
      }
  }
}

// Reverses 16 bytes.
__m128i reverse16(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}
#endif

void turn_tile(const QuarterTurn& q, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1) {
  using frame_detail::Simd;
#if defined(__x86_64__)
  if (q.simd != Simd::Plain) {
    for (uint64_t by = y0; by < y1; by += kBlock) {
      const uint64_t ey = std::min(by + kBlock, y1);
      for (uint64_t bx = x0; bx < x1; bx += kBlock) {
        const uint64_t ex = std::min(bx + kBlock, x1);
        if (ey - by < kBlock || ex - bx < kBlock) {
          turn_block_plain(q, bx, ex, by, ey);
        } else if (q.simd == Simd::Avx2) {
          turn_block16_avx2(q, bx, by);
        } else {
          turn_block16(q, bx, by);
        }
      }
    }
    return;
  }
#endif
  turn_block_plain(q, x0, x1, y0, y1);
}

void reverse_row(frame_detail::Simd simd, const uint8_t* in, uint8_t* out, uint64_t n) {
  uint64_t x = 0;
#if defined(__x86_64__)
  if (simd != frame_detail::Simd::Plain)
    for (; x + kBlock <= n; x += kBlock) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - x - kBlock));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), reverse16(v));
    }
#endif
  for (; x < n; ++x) out[x] = in[n - 1 - x];
}

// One plane's turn, cut into work items: pairs of 32-row bands for quarter
// turns, groups of rows otherwise. The planes of a picture are handed to one
// parallel loop together, which saves two fork-and-joins of the pool per
// picture; each item still writes only its own destination rows.
class PlaneTurn {
 public:
  PlaneTurn(frame_detail::Simd simd, const uint8_t* src, uint64_t sw, uint64_t sh, uint8_t* dst, uint32_t angle,
            bool mirror, bool flip)
      : simd_(simd), src_(src), dst_(dst), sw_(sw), sh_(sh), mirror_(mirror), flip_(flip) {
    const uint32_t a = angle % 360;
    quarter_ = a == 90 || a == 270;
    half_ = a == 180;
    if (quarter_) {
      // t = flip ? dh-1-y : y and u = mirror ? dw-1-x : x; 90 reads (sh-1-u, t),
      // 270 reads (u, sw-1-t).
      const bool col_up = (a == 90) != flip;
      const bool row_up = (a == 90) == mirror;
      q_ = QuarterTurn{
          simd,           src, dst, sw, sh, col_up ? 0 : int64_t(sw) - 1, col_up ? 1 : -1, row_up ? 0 : int64_t(sh) - 1,
          row_up ? 1 : -1};
      const uint64_t bands = (sw + kBand - 1) / kBand;
      items_ = (bands + kBandsPerItem - 1) / kBandsPerItem;
    } else {
      rows_per_item_ = frame_detail::rows_per_task(sw);
      items_ = (sh + rows_per_item_ - 1) / rows_per_item_;
    }
  }

  uint64_t items() const { return items_; }
  uint64_t bytes() const { return sw_ * sh_; }

  void run(uint64_t item) const {
    if (quarter_) {
      turn_band_pair(item);
    } else {
      copy_rows(item * rows_per_item_, std::min(sh_, (item + 1) * rows_per_item_));
    }
  }

 private:
  // Two neighbouring bands read the two halves of the same source cache lines,
  // so their tiles are walked together.
  void turn_band_pair(uint64_t pair) const {
    const uint64_t dw = sh_, dh = sw_;
    const uint64_t y0 = kBandsPerItem * pair * kBand, y1 = std::min(y0 + kBandsPerItem * kBand, dh);
    for (uint64_t x0 = 0; x0 < dw; x0 += kBand) {
      const uint64_t x1 = std::min(x0 + kBand, dw);
      // The next tile reads 32 source rows the prefetcher cannot guess: ask for
      // them while this one is turned.
      for (uint64_t x = x1; x < std::min(x1 + kBand, dw); ++x) {
        __builtin_prefetch(q_.at(x, y0));
        __builtin_prefetch(q_.at(x, y1 - 1));
      }
      for (uint64_t b = y0; b < y1; b += kBand) turn_tile(q_, x0, x1, b, std::min(b + kBand, y1));
    }
  }

  // 0 and 180 degrees (and angles that turn nothing): whole rows, forwards or
  // backwards.
  void copy_rows(uint64_t r0, uint64_t r1) const {
    const bool backwards = half_ != mirror_;
    for (uint64_t y = r0; y < r1; ++y) {
      const uint64_t t = flip_ ? sh_ - 1 - y : y;
      const uint64_t sr = half_ ? sh_ - 1 - t : t;
      const uint8_t* in = src_ + sr * sw_;
      uint8_t* out = dst_ + y * sw_;
      if (backwards) {
        reverse_row(simd_, in, out, sw_);
      } else {
        std::memcpy(out, in, sw_);
      }
    }
  }

  frame_detail::Simd simd_;
  const uint8_t* src_;
  uint8_t* dst_;
  uint64_t sw_, sh_;
  bool mirror_, flip_;
  bool quarter_ = false, half_ = false;
  QuarterTurn q_{};
  uint64_t rows_per_item_ = 1;
  uint64_t items_ = 0;
};

void run_turns(std::span<const PlaneTurn> turns) {
  uint64_t total = 0, bytes = 0;
  for (const PlaneTurn& t : turns) {
    total += t.items();
    bytes += t.bytes();
  }
  // Where the pool does not pay, one chunk runs every item on the caller.
  const size_t per = frame_detail::threads_for(bytes) < 2 ? size_t(std::max<uint64_t>(1, total)) : 1;
  for_row_chunks(total, per, [&](size_t i0, size_t i1) {
    for (uint64_t i = i0; i < i1; ++i) {
      uint64_t item = i;
      for (const PlaneTurn& t : turns) {
        if (item < t.items()) {
          t.run(item);
          break;
        }
        item -= t.items();
      }
    }
  });
}

bool plane_fits(std::span<const uint8_t> src, uint64_t sw, uint64_t sh, size_t dst_size) {
  return sw != 0 && sh != 0 && sw <= src.size() / sh && sw <= dst_size / sh;
}

}  // namespace

namespace frame_detail {

void rotate_plane_using(Simd simd, std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                        std::span<uint8_t> destination_plane, uint32_t angle, bool mirror, bool flip) {
  if (!plane_fits(source_plane, source_width, source_height, destination_plane.size())) return;
  const PlaneTurn turn(simd, source_plane.data(), source_width, source_height, destination_plane.data(), angle, mirror,
                       flip);
  run_turns({&turn, 1});
}

void rotate_frame_into(const I420Frame& frame, I420Frame& out, uint32_t angle, bool mirror, bool flip) {
  const uint32_t a = angle % 360;
  const bool quarter = a == 90 || a == 270;
  const uint64_t w = quarter ? frame.height : frame.width, h = quarter ? frame.width : frame.height;
  if (!has_pixels(frame) || out.width != w || out.height != h || !has_pixels(out)) return;
  const Simd simd = best_simd();
  const uint64_t cw = frame.width / 2, ch = frame.height / 2;
  const PlaneTurn turns[] = {
      PlaneTurn(simd, y_plane(frame).data(), frame.width, frame.height, y_plane(out).data(), a, mirror, flip),
      PlaneTurn(simd, u_plane(frame).data(), cw, ch, u_plane(out).data(), a, mirror, flip),
      PlaneTurn(simd, v_plane(frame).data(), cw, ch, v_plane(out).data(), a, mirror, flip)};
  run_turns(turns);
}

}  // namespace frame_detail

void rotate_plane(std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                  std::span<uint8_t> destination_plane, uint32_t angle, bool mirror, bool flip) {
  frame_detail::rotate_plane_using(frame_detail::best_simd(), source_plane, source_width, source_height,
                                   destination_plane, angle, mirror, flip);
}

I420Frame rotate_frame(I420Frame frame, uint32_t angle, bool mirror, bool flip) {
  const uint32_t a = angle % 360;
  if (a == 0 && !mirror && !flip) return frame;
  if (!has_pixels(frame)) return I420Frame{};
  const bool quarter = a == 90 || a == 270;
  I420Frame out = quarter ? sized_frame(frame.height, frame.width) : sized_frame(frame.width, frame.height);
  frame_detail::rotate_frame_into(frame, out, a, mirror, flip);
  frame = I420Frame{};
  return out;
}

}  // namespace tamsorin
