#include "frame/frame.h"

#include <algorithm>
#include <cstring>

#include "frame/row_chunks.h"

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
  // Written once, without a zero fill first; a picture this large is copied
  // on the workers, two luma rows and their chroma rows a step.
  f.data.resize(luma_size(f) + 2 * chroma_size(f));
  if (f.data.empty()) return f;
  uint8_t* y = f.data.data();
  uint8_t* u = y + luma_size(f);
  uint8_t* v = u + chroma_size(f);
  frame_detail::for_rows(ch, 2 * f.width + 2 * cw, [&](size_t r0, size_t r1) {
    for (uint64_t r = r0; r < r1; ++r) {
      std::memcpy(y + 2 * r * f.width, y_src.data() + 2 * r * y_stride, f.width);
      std::memcpy(y + (2 * r + 1) * f.width, y_src.data() + (2 * r + 1) * y_stride, f.width);
      std::memcpy(u + r * cw, u_src.data() + r * u_stride, cw);
      std::memcpy(v + r * cw, v_src.data() + r * v_stride, cw);
    }
  });
  return f;
}

}  // namespace tamsorin
