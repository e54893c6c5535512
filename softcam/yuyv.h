#pragma once
// The picture format the device is given: packed 4:2:2 (Y0 U Y1 V), the
// format browsers and video-call programs read most widely, in video range.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace softcam {

struct PixFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesperline = 0;
  uint32_t sizeimage = 0;
};

// The output format for width x height (width even), or a zero format when
// the size cannot be a picture.
PixFormat yuyv_format(int32_t width, int32_t height);

// One row of `width` (even) blue-green-red pixels into width * 2 bytes; each
// pair of pixels shares the average of their chroma.
// The fastest form this processor runs; the same bytes as the plain form.
void bgr_row_to_yuyv(const uint8_t* bgr, uint8_t* yuyv, size_t width);
void bgr_row_to_yuyv_plain(const uint8_t* bgr, uint8_t* yuyv, size_t width);

// Each form of the row this processor runs, the plain one first and the one
// bgr_row_to_yuyv takes last.
struct YuyvRowForm {
  const char* name;
  void (*row)(const uint8_t* bgr, uint8_t* yuyv, size_t width);
};
std::vector<YuyvRowForm> yuyv_row_forms();

// The whole picture, rows packed on both sides.
void bgr_to_yuyv(const uint8_t* bgr, uint8_t* yuyv, size_t width, size_t height);

class RowPool;
// The same, its rows shared out over the pool's threads.
void bgr_to_yuyv(RowPool& pool, const uint8_t* bgr, uint8_t* yuyv, size_t width, size_t height);

// A picture as the camera sends it, on as many of the pool's threads as its
// size pays for in CPU time. At 30 pictures a second the threads sleep between
// pictures, and a woken helper reads its rows from another core's cache: up to
// 3840 x 2160 one thread costs less than any number of them, so only larger
// pictures are shared out, ten million pixels a thread.
inline constexpr size_t kPixelsPerThread = 10'000'000;
void send_to_yuyv(RowPool& pool, const uint8_t* bgr, uint8_t* yuyv, size_t width, size_t height);
unsigned send_threads(size_t width, size_t height);

}  // namespace softcam
