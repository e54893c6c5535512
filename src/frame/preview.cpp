/*
 * Turns a picture into JPEG bytes, and such bytes into text for a page. A picture that is too wide
 * is scaled down first, and a failed encode comes back as an empty optional, its error text
 * dropped.
 */
#include "frame/preview.h"

#include <limits>

#include "frame/fit.h"
#include "frame/jpeg.h"
#include "frame/rgb.h"
#include "util/base64.h"

namespace tamsorin {

std::optional<std::vector<uint8_t>> encode_preview_jpeg(const I420Frame& frame, uint64_t max_width, uint8_t quality) {
  if (!has_pixels(frame)) return std::nullopt;
  std::vector<uint8_t> rgb;
  uint64_t w = frame.width, h = frame.height;
  if (w > max_width) {
    uint64_t h2 = even_down(h * max_width / w);
    if (h2 < 3) h2 = 2;
    const I420Frame small = fit_letterbox(frame, max_width, h2);
    to_rgb24(small, rgb, false);
    // Read back from the result, because fit_letterbox rounds an odd max_width down and the
    // encoder needs the size that rgb really has.
    w = small.width;
    h = small.height;
  } else {
    to_rgb24(frame, rgb, false);
  }
  if (w > std::numeric_limits<uint32_t>::max() || h > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  auto jpeg = encode_jpeg_rgb(rgb, uint32_t(w), uint32_t(h), quality);
  if (!jpeg) return std::nullopt;
  return std::move(jpeg).value();
}

std::string preview_data_url(std::span<const uint8_t> jpeg) {
  std::string url(kPreviewUrlPrefix);
  url += base64_encode(jpeg);
  return url;
}

}  // namespace tamsorin
