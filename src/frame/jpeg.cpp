#include "frame/jpeg.h"

#include <turbojpeg.h>

#include <limits>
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

// Each thread keeps one compressor and one output buffer: video-out encodes
// about fifteen previews a second, and a fresh compressor builds its tables
// and work buffers every time. Null when none could be made; the next call
// tries again.
struct Compressor {
  std::unique_ptr<void, HandleCloser> handle;
  std::unique_ptr<unsigned char, BufferFree> buffer;
  unsigned long capacity = 0;
};

Compressor* compressor() {
  thread_local Compressor c;
  if (!c.handle) c.handle.reset(tjInitCompress());
  return c.handle ? &c : nullptr;
}

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg_rgb(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                             int quality) {
  if (width == 0 || height == 0) return Error("jpeg: empty picture");
  if (rgb.size() / 3 / width < height) return Error("jpeg: pixel buffer too short");
  if (quality < 1 || quality > 100) return Error("jpeg: quality out of range");
  if (width > 65535 || height > 65535) return Error("jpeg: picture too large");
  Compressor* c = compressor();
  if (!c) return Error("jpeg: " + std::string(tjGetErrorStr2(nullptr)));
  // The largest JPEG of this size fits, so the encoder never reallocates.
  const unsigned long need = tjBufSize(int(width), int(height), TJSAMP_444);
  if (need > unsigned(std::numeric_limits<int>::max())) return Error("jpeg: picture too large");
  if (c->capacity < need) {
    c->buffer.reset();
    c->capacity = 0;
    c->buffer.reset(tjAlloc(int(need)));
    if (!c->buffer) return Error("jpeg: out of memory");
    c->capacity = need;
  }
  unsigned char* raw = c->buffer.get();
  unsigned long size = c->capacity;
  const int rc = tjCompress2(c->handle.get(), rgb.data(), int(width), 0, int(height), TJPF_RGB, &raw, &size,
                             TJSAMP_444, quality, TJFLAG_NOREALLOC);
  if (rc != 0) return Error("jpeg: " + std::string(tjGetErrorStr2(c->handle.get())));
  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(kInitialCapacity, size));
  out.assign(raw, raw + size);
  return out;
}

}  // namespace tamsorin
