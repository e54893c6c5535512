/*
 * Resizes and cuts 8-bit planes by nearest neighbour, without blending samples. The picture
 * functions pick sizes and hand each plane to scale_plane_into, whose checked form refuses
 * rectangles that do not fit before any byte is written. After that scale_rows builds one column
 * table for the whole call, turns it into shuffle masks where the processor allows, and lets
 * for_rows spread the destination rows over threads. Cropping copies rows directly, and
 * scale_cover is a crop followed by scale_exact.
 */
#include "frame/scale.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "frame/row_chunks.h"
#include "frame/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tamsorin {

using frame_detail::for_rows;

// Integer division rounds down, so 4 samples onto 6 give 0, 0, 1, 2, 2, 3. The entries never fall
// as i grows while the product fits in 64 bits, and shuffle_runs depends on that order. An empty
// destination skips the loop, so nothing divides by zero.
std::vector<uint64_t> scale_index_table(uint64_t source_size, uint64_t destination_size) {
  std::vector<uint64_t> table(destination_size);
  const uint64_t last = source_size == 0 ? 0 : source_size - 1;
  for (uint64_t i = 0; i < destination_size; ++i) table[i] = std::min(i * source_size / destination_size, last);
  return table;
}

namespace {

// A run of 16 destination samples whose sources lie within 32 bytes of the
// first one is two loads and two byte shuffles; the shuffle masks come from the
// column table, once per call.
constexpr uint64_t kRun = 16;

// How to fetch 16 neighbouring output bytes: base is the source column of the first one, and the
// masks pick bytes relative to it. With shuffled false the masks are ignored and the bytes are
// fetched one at a time.
struct ShuffleRun {
  uint64_t base = 0;
  bool shuffled = false;
  // Aligned because gather_row_ssse3 reads both masks with the aligned load.
  alignas(16) int8_t lo[16] = {};
  alignas(16) int8_t hi[16] = {};
};

// Describes full runs of 16 only; a shorter tail is left to the gather loop. For 48 columns onto
// 32, run 0 spans columns 0 to 22 and is shuffled, while run 1 starts at column 24, where two
// loads would end at 56, past the row, so it is fetched bytewise.
template <class Index>
std::vector<ShuffleRun> shuffle_runs(const std::vector<Index>& cols, uint64_t sw) {
  std::vector<ShuffleRun> runs(cols.size() / kRun);
  for (uint64_t r = 0; r < runs.size(); ++r) {
    ShuffleRun& run = runs[r];
    // Since the columns ascend, the first entry is the lowest and the last the highest, so these
    // two bound the whole run. Halving spreads a run over 30 columns, which fits; a third of the
    // width spreads it over 45, which does not.
    run.base = cols[r * kRun];
    // The two loads must stay inside the source row.
    run.shuffled = cols[r * kRun + kRun - 1] - run.base < 2 * kRun && run.base + 2 * kRun <= sw;
    // An offset of 5 gives lo 5 and hi -128; an offset of 20 gives lo -128 and hi 4. Offsets of 32
    // and more get -128 in both, but such a run is not shuffled.
    for (uint64_t k = 0; k < kRun; ++k) {
      const uint64_t off = cols[r * kRun + k] - run.base;
      run.lo[k] = off < kRun ? int8_t(off) : int8_t(-128);
      run.hi[k] = off >= kRun && off < 2 * kRun ? int8_t(off - kRun) : int8_t(-128);
    }
  }
  return runs;
}

#if defined(__x86_64__)
template <class Index>
__attribute__((target("ssse3"))) void gather_row_ssse3(const uint8_t* in, uint8_t* out, const Index* cols,
                                                       const ShuffleRun* runs, uint64_t n) {
  const uint64_t full = n / kRun;
  for (uint64_t r = 0; r < full; ++r) {
    const ShuffleRun& run = runs[r];
    uint8_t* o = out + r * kRun;
    if (run.shuffled) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + run.base));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + run.base + kRun));
      // A mask byte with its top bit set yields zero, so each output byte comes from one load and
      // is zero in the other, and OR joins them.
      const __m128i v = _mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(run.lo))),
                                     _mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(run.hi))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    } else {
      const Index* c = cols + r * kRun;
      for (uint64_t k = 0; k < kRun; ++k) o[k] = in[c[k]];
    }
  }
  // The tail after the last full run: a width of 40 has two runs and 8 single bytes.
  for (uint64_t i = full * kRun; i < n; ++i) out[i] = in[cols[i]];
}
#endif

// Expects arguments that scale_plane_into_using has checked: nonzero sizes and a rectangle inside
// the plane. Index must be able to hold sw - 1, because the 64-bit table is narrowed into it.
template <class Index>
void scale_rows(frame_detail::Simd simd, const uint8_t* src, uint64_t sw, uint64_t sh, uint8_t* dst, uint64_t stride,
                uint64_t x, uint64_t y, uint64_t rw, uint64_t rh) {
  // The column table is made once per call; a narrower index type halves the
  // memory traffic of the gather.
  std::vector<Index> cols(rw);
  const std::vector<uint64_t> table = scale_index_table(sw, rw);
  std::copy(table.begin(), table.end(), cols.begin());
  // At equal widths the column table is the identity, so whole rows can be copied.
  const bool same_width = rw == sw;
#if defined(__x86_64__)
  // Byte shuffles are SSSE3, which comes with every AVX2 processor.
  const bool shuffle = simd == frame_detail::Simd::Avx2 && !same_width && rw >= kRun;
#else
  const bool shuffle = false;
#endif
  const std::vector<ShuffleRun> runs = shuffle ? shuffle_runs(cols, sw) : std::vector<ShuffleRun>{};

  for_rows(rh, rw, [&](size_t r0, size_t r1) {
    // Both are local to one range of rows, so a repeat is copied only from a row this same call of
    // the body has finished, not from one another thread may be writing. The start value cannot
    // equal a source row, as sy is at most sh - 1.
    uint64_t prev_sy = std::numeric_limits<uint64_t>::max();
    const uint8_t* prev_out = nullptr;
    for (uint64_t r = r0; r < r1; ++r) {
      const uint64_t sy = std::min(r * sh / rh, sh - 1);
      uint8_t* out = dst + (y + r) * stride + x;
      const uint8_t* in = src + sy * sw;
      if (sy == prev_sy) {
        // Enlarging repeats source rows: the row just written is the answer.
        std::memcpy(out, prev_out, rw);
      } else if (same_width) {
        std::memcpy(out, in, rw);
      } else if (shuffle) {
#if defined(__x86_64__)
        gather_row_ssse3(in, out, cols.data(), runs.data(), rw);
#endif
      } else {
        const Index* c = cols.data();
        for (uint64_t i = 0; i < rw; ++i) out[i] = in[c[i]];
      }
      prev_sy = sy;
      prev_out = out;
    }
  });
}

}  // namespace

void frame_detail::scale_plane_into_using(Simd simd, std::span<const uint8_t> source_plane, uint64_t source_width,
                                          uint64_t source_height, std::span<uint8_t> destination_plane,
                                          uint64_t destination_stride, uint64_t x, uint64_t y, uint64_t rect_width,
                                          uint64_t rect_height) {
  if (rect_width == 0 || rect_height == 0) return;
  if (source_width == 0 || source_height == 0 || destination_stride == 0) return;
  // Dividing instead of multiplying width by height keeps a huge size from wrapping round and
  // passing.
  if (source_width > source_plane.size() / source_height) return;
  if (x > destination_stride || rect_width > destination_stride - x) return;
  // The last row of the rectangle must end inside the plane (the plane's last
  // row may be shorter than the stride).
  const uint64_t row_end = x + rect_width;
  if (destination_plane.size() < row_end) return;
  // With 100 bytes, a stride of 30 and a row end of 15, the last usable row is 85 / 30 = 2, ending
  // at byte 75. From y = 1 a height of 2 fits and 3 is refused.
  const uint64_t max_last_row = (destination_plane.size() - row_end) / destination_stride;
  if (y > max_last_row || rect_height - 1 > max_last_row - y) return;

  if (source_width <= std::numeric_limits<uint32_t>::max()) {
    scale_rows<uint32_t>(simd, source_plane.data(), source_width, source_height, destination_plane.data(),
                         destination_stride, x, y, rect_width, rect_height);
  } else {
    scale_rows<uint64_t>(simd, source_plane.data(), source_width, source_height, destination_plane.data(),
                         destination_stride, x, y, rect_width, rect_height);
  }
}

void scale_plane_into(std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                      std::span<uint8_t> destination_plane, uint64_t destination_stride, uint64_t x, uint64_t y,
                      uint64_t rect_width, uint64_t rect_height) {
  frame_detail::scale_plane_into_using(frame_detail::best_simd(), source_plane, source_width, source_height,
                                       destination_plane, destination_stride, x, y, rect_width, rect_height);
}

// Chroma planes are half as wide and high, hence the rounding to even sizes first: 641 x 361
// becomes 640 x 360 with 320 x 180 chroma. A frame without pixels gives a black picture of the
// target size.
I420Frame scale_exact(const I420Frame& frame, uint64_t width, uint64_t height) {
  const uint64_t w = even_down(width), h = even_down(height);
  if (!has_pixels(frame)) return black_frame(w, h);
  if (w == frame.width && h == frame.height) return frame;
  I420Frame out = sized_frame(w, h);
  scale_plane_into(y_plane(frame), frame.width, frame.height, y_plane(out), w, 0, 0, w, h);
  scale_plane_into(u_plane(frame), frame.width / 2, frame.height / 2, u_plane(out), w / 2, 0, 0, w / 2, h / 2);
  scale_plane_into(v_plane(frame), frame.width / 2, frame.height / 2, v_plane(out), w / 2, 0, 0, w / 2, h / 2);
  return out;
}

I420Frame crop_frame(const I420Frame& frame, uint64_t x, uint64_t y, uint64_t crop_width, uint64_t crop_height) {
  if (!has_pixels(frame)) return I420Frame{};
  const uint64_t sw = frame.width, sh = frame.height;
  // An offset past the edge is pulled back so that at least 2 x 2 pixels fit;
  // inside the picture this changes nothing.
  const uint64_t x0 = std::min(even_down(x), sw - 2);
  const uint64_t y0 = std::min(even_down(y), sh - 2);
  uint64_t cw = std::min(even_down(crop_width), sw - x0);
  uint64_t ch = std::min(even_down(crop_height), sh - y0);
  // An even size below 3 is 0 or 2. Raising it to 2 cannot overrun, because the offsets stop 2
  // short of the edge.
  if (cw < 3) cw = 2;
  if (ch < 3) ch = 2;
  if (x < 2 && y < 2 && cw == sw && ch == sh) return frame;

  I420Frame out = sized_frame(cw, ch);
  const uint8_t* sy = y_plane(frame).data();
  uint8_t* dy = y_plane(out).data();
  for (uint64_t r = 0; r < out.height; ++r) std::memcpy(dy + r * out.width, sy + (y0 + r) * sw + x0, out.width);
  const uint64_t scw = sw / 2, ccw = out.width / 2;
  const uint8_t* su = u_plane(frame).data();
  const uint8_t* sv = v_plane(frame).data();
  uint8_t* du = u_plane(out).data();
  uint8_t* dv = v_plane(out).data();
  for (uint64_t r = 0; r < out.height / 2; ++r) {
    // Even offsets halve exactly: x0 = 10 and y0 = 4 in a 640-wide picture start at chroma row 2,
    // column 5. An odd offset would shift colour against brightness.
    const uint64_t from = (r + y0 / 2) * scw + x0 / 2;
    std::memcpy(du + r * ccw, su + from, ccw);
    std::memcpy(dv + r * ccw, sv + from, ccw);
  }
  return out;
}

I420Frame scale_cover(const I420Frame& frame, uint64_t width, uint64_t height) {
  const uint64_t w = even_down(width), h = even_down(height);
  if (!has_pixels(frame)) return black_frame(w, h);
  const uint64_t sw = frame.width, sh = frame.height;
  if (sw * h == sh * w) return scale_exact(frame, w, h);
  uint64_t cw, ch;
  // Comparing cross products tests the aspect ratios without fractions. 1920 x 1080 onto 720 x
  // 1280 is too wide: cw = 1080 * 720 / 1280 = 607 from x = 656, which crop_frame evens to 606. A
  // zero target does not divide by zero: this branch implies h > 0, the other w > 0.
  if (sw * h > sh * w) {
    cw = sh * w / h;
    ch = sh;
  } else {
    cw = sw;
    ch = sw * h / w;
  }
  const I420Frame crop = crop_frame(frame, (sw - cw) / 2, (sh - ch) / 2, cw, ch);
  return scale_exact(crop, w, h);
}

}  // namespace tamsorin
