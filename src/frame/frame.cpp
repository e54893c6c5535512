#include "frame/frame.h"

#include <algorithm>
#include <cstring>

namespace tamsorin {

bool has_pixels(const I420Frame& f) {
  if (f.width < 2 || f.height < 2 || (f.width | f.height) & 1) return false;
  return f.data.size() >= luma_size(f) + 2 * chroma_size(f);
}

I420Frame make_frame(uint64_t width, uint64_t height) {
  I420Frame f;
  f.width = even_down(width);
  f.height = even_down(height);
  f.data.assign(luma_size(f) + 2 * chroma_size(f), 0);
  return f;
}

I420Frame black_frame(uint64_t width, uint64_t height) {
  I420Frame f = make_frame(width, height);
  std::fill_n(f.data.begin(), luma_size(f), kBlackY);
  std::fill(f.data.begin() + luma_size(f), f.data.end(), kBlackUV);
  return f;
}

namespace {

// Whether `rows` rows of `row_bytes` bytes, `stride` apart, lie inside `plane`.
bool plane_holds(std::span<const uint8_t> plane, uint64_t rows, uint64_t row_bytes, uint64_t stride) {
  if (rows == 0 || row_bytes == 0) return true;
  if (stride < row_bytes || plane.size() < row_bytes) return false;
  const uint64_t last = rows - 1;
  // last * stride + row_bytes <= size, written so that it cannot overflow.
  return last == 0 || stride <= (plane.size() - row_bytes) / last;
}

// Appends the rows: the picture's storage is written once, with no zero fill
// before the copy.
void append_rows(std::vector<uint8_t>& out, std::span<const uint8_t> src, uint64_t stride, uint64_t rows,
                 uint64_t row_bytes) {
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t* row = src.data() + r * stride;
    out.insert(out.end(), row, row + row_bytes);
  }
}

}  // namespace

I420Frame from_planes(uint64_t width, uint64_t height, std::span<const uint8_t> y_src, std::span<const uint8_t> u_src,
                      std::span<const uint8_t> v_src, uint64_t y_stride, uint64_t u_stride, uint64_t v_stride) {
  I420Frame f;
  f.width = even_down(width);
  f.height = even_down(height);
  const uint64_t cw = f.width / 2, ch = f.height / 2;
  if (!plane_holds(y_src, f.height, f.width, y_stride) || !plane_holds(u_src, ch, cw, u_stride) ||
      !plane_holds(v_src, ch, cw, v_stride)) {
    return I420Frame{};
  }
  f.data.reserve(luma_size(f) + 2 * chroma_size(f));
  append_rows(f.data, y_src, y_stride, f.height, f.width);
  append_rows(f.data, u_src, u_stride, ch, cw);
  append_rows(f.data, v_src, v_stride, ch, cw);
  return f;
}

}  // namespace tamsorin
