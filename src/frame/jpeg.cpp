/*
 * Compresses packed RGB pixels into a JPEG held in a vector, through TurboJPEG. The arguments are
 * checked first, since the library gets a bare pointer and cannot tell how long the buffer is. Its
 * handle and output memory belong to smart pointers, so each later return releases them.
 */
#include "frame/jpeg.h"

#include <turbojpeg.h>

#include <memory>
#include <string>

namespace tamsorin {

namespace {

// Room for a typical preview, so that the vector rarely grows.
constexpr size_t kInitialCapacity = 65536;

struct HandleCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
struct BufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg_rgb(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                             int quality) {
  if (width == 0 || height == 0) return Error("jpeg: empty picture");
  // Division avoids an overflowing product: 10 x 10 needs 300 bytes, and 299 gives 99 / 10 = 9
  // rows, too few.
  if (rgb.size() / 3 / width < height) return Error("jpeg: pixel buffer too short");
  if (quality < 1 || quality > 100) return Error("jpeg: quality out of range");
  if (width > 65535 || height > 65535) return Error("jpeg: picture too large");
  std::unique_ptr<void, HandleCloser> handle(tjInitCompress());
  if (!handle) return Error("jpeg: " + std::string(tjGetErrorStr2(nullptr)));
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(handle.get(), rgb.data(), int(width), 0, int(height), TJPF_RGB, &raw, &size, TJSAMP_444, quality, 0);
  // Owned before rc is checked, so that a failed call's buffer is freed too.
  std::unique_ptr<unsigned char, BufferFree> buffer(raw);
  if (rc != 0) return Error("jpeg: " + std::string(tjGetErrorStr2(handle.get())));
  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(kInitialCapacity, size));
  out.assign(raw, raw + size);
  return out;
}

}  // namespace tamsorin
