#include "frame/rotate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "frame/row_chunks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamsorin {

namespace {

constexpr uint64_t kBand = 32;  // destination rows per band, and columns per tile
constexpr uint64_t kBlock = 16;  // one register transpose

// A quarter turn in any of its mirror and flip variants is a transpose with a
// direction per axis: destination row y reads source column col0 + col_step * y,
// destination column x reads source row row0 + row_step * x.
struct QuarterTurn {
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

#if defined(__SSE2__)
// 16 x 16 bytes: four rounds of interleaving row k with row k + 8 move bit
// patterns (row, column) -> (column, row).
void transpose16(__m128i r[16]) {
  __m128i t[16];
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 8; ++k) {
      t[2 * k] = _mm_unpacklo_epi8(r[k], r[k + 8]);
      t[2 * k + 1] = _mm_unpackhi_epi8(r[k], r[k + 8]);
    }
    for (int k = 0; k < 8; ++k) {
      r[2 * k] = _mm_unpacklo_epi8(t[k], t[k + 8]);
      r[2 * k + 1] = _mm_unpackhi_epi8(t[k], t[k + 8]);
    }
  }
}

void turn_block16(const QuarterTurn& q, uint64_t x0, uint64_t y0) {
  // Register k holds source row (x0 + k) from the lowest column the block needs.
  const uint64_t first_y = q.col_step > 0 ? y0 : y0 + kBlock - 1;
  __m128i r[16];
  for (uint64_t k = 0; k < kBlock; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.at(x0 + k, first_y)));
  transpose16(r);
  for (uint64_t j = 0; j < kBlock; ++j) {
    const uint64_t y = q.col_step > 0 ? y0 + j : y0 + kBlock - 1 - j;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q.dst + y * q.dw + x0), r[j]);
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
#if defined(__SSE2__)
  for (uint64_t by = y0; by < y1; by += kBlock) {
    const uint64_t ey = std::min(by + kBlock, y1);
    for (uint64_t bx = x0; bx < x1; bx += kBlock) {
      const uint64_t ex = std::min(bx + kBlock, x1);
      if (ey - by == kBlock && ex - bx == kBlock) {
        turn_block16(q, bx, by);
      } else {
        turn_block_plain(q, bx, ex, by, ey);
      }
    }
  }
#else
  turn_block_plain(q, x0, x1, y0, y1);
#endif
}

void reverse_row(const uint8_t* in, uint8_t* out, uint64_t n) {
  uint64_t x = 0;
#if defined(__SSE2__)
  for (; x + kBlock <= n; x += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - x - kBlock));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), reverse16(v));
  }
#endif
  for (; x < n; ++x) out[x] = in[n - 1 - x];
}

}  // namespace

void rotate_plane(std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                  std::span<uint8_t> destination_plane, uint32_t angle, bool mirror, bool flip) {
  const uint64_t sw = source_width, sh = source_height;
  if (sw == 0 || sh == 0) return;
  if (sw > source_plane.size() / sh || sw > destination_plane.size() / sh) return;
  const uint32_t a = angle % 360;
  const uint8_t* src = source_plane.data();
  uint8_t* dst = destination_plane.data();

  if (a == 90 || a == 270) {
    const uint64_t dw = sh, dh = sw;
    // t = flip ? dh-1-y : y and u = mirror ? dw-1-x : x; 90 reads (sh-1-u, t),
    // 270 reads (u, sw-1-t).
    const bool col_up = (a == 90) != flip;
    const bool row_up = (a == 90) == mirror;
    QuarterTurn q{src,
                  dst,
                  sw,
                  dw,
                  col_up ? 0 : int64_t(sw) - 1,
                  col_up ? 1 : -1,
                  row_up ? 0 : int64_t(sh) - 1,
                  row_up ? 1 : -1};
    const uint64_t bands = (dh + kBand - 1) / kBand;
    for_row_chunks(bands, 1, [&](size_t b0, size_t b1) {
      for (uint64_t b = b0; b < b1; ++b) {
        const uint64_t y0 = b * kBand, y1 = std::min(y0 + kBand, dh);
        for (uint64_t x0 = 0; x0 < dw; x0 += kBand) turn_tile(q, x0, std::min(x0 + kBand, dw), y0, y1);
      }
    });
    return;
  }

  // 0 and 180 degrees (and angles that turn nothing): whole rows, forwards or
  // backwards.
  const bool half = a == 180;
  const bool backwards = half != mirror;
  frame_detail::for_rows(sh, sw, [&](size_t r0, size_t r1) {
    for (uint64_t y = r0; y < r1; ++y) {
      const uint64_t t = flip ? sh - 1 - y : y;
      const uint64_t sr = half ? sh - 1 - t : t;
      const uint8_t* in = src + sr * sw;
      uint8_t* out = dst + y * sw;
      if (backwards) {
        reverse_row(in, out, sw);
      } else {
        std::memcpy(out, in, sw);
      }
    }
  });
}

I420Frame rotate_frame(I420Frame frame, uint32_t angle, bool mirror, bool flip) {
  const uint32_t a = angle % 360;
  if (a == 0 && !mirror && !flip) return frame;
  if (!has_pixels(frame)) return I420Frame{};
  const bool quarter = a == 90 || a == 270;
  I420Frame out = quarter ? make_frame(frame.height, frame.width) : make_frame(frame.width, frame.height);
  rotate_plane(y_plane(std::as_const(frame)), frame.width, frame.height, y_plane(out), a, mirror, flip);
  rotate_plane(u_plane(std::as_const(frame)), frame.width / 2, frame.height / 2, u_plane(out), a, mirror, flip);
  rotate_plane(v_plane(std::as_const(frame)), frame.width / 2, frame.height / 2, v_plane(out), a, mirror, flip);
  frame = I420Frame{};
  return out;
}

}  // namespace tamsorin
