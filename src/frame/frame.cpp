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

I420Frame sized_frame(uint64_t width, uint64_t height) {
  I420Frame f;
  f.width = even_down(width);
  f.height = even_down(height);
  f.data.resize(luma_size(f) + 2 * chroma_size(f));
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

void copy_rows(std::span<const uint8_t> src, uint64_t stride, uint8_t* dst, uint64_t rows, uint64_t row_bytes) {
  for (uint64_t r = 0; r < rows; ++r) std::memcpy(dst + r * row_bytes, src.data() + r * stride, row_bytes);
}

}  // namespace

I420Frame from_planes(uint64_t width, uint64_t height, std::span<const uint8_t> y_src, std::span<const uint8_t> u_src,
                      std::span<const uint8_t> v_src, uint64_t y_stride, uint64_t u_stride, uint64_t v_stride) {
  // Written once, without a zero fill first. The copy stays on the decoder's
  // thread: it is bound by memory, and waking the workers for it costs more
  // than it saves.
  I420Frame f = sized_frame(width, height);
  const uint64_t cw = f.width / 2, ch = f.height / 2;
  if (!plane_holds(y_src, f.height, f.width, y_stride) || !plane_holds(u_src, ch, cw, u_stride) ||
      !plane_holds(v_src, ch, cw, v_stride)) {
    return I420Frame{};
  }
  if (f.data.empty()) return f;
  copy_rows(y_src, y_stride, f.data.data(), f.height, f.width);
  copy_rows(u_src, u_stride, f.data.data() + luma_size(f), ch, cw);
  copy_rows(v_src, v_stride, f.data.data() + luma_size(f) + chroma_size(f), ch, cw);
  return f;
}

}  // namespace tamsorin
