#pragma once
// A planar 4:2:0 picture: the Y plane, then U and V at half width and half
// height, rows without padding. Width and height are always even.
//
// Every picture operation of this room is a pure function: it reads its input
// and returns a new picture (rotate_frame alone takes its input over). A picture
// without pixels (below 2 x 2, or with less data than its size needs) never
// makes an operation read or write outside a plane: the operations give an
// empty or black result for it, and callers skip pictures without pixels.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tamsorin {

// Bytes that resize() leaves as they are (a plain vector would zero them):
// a picture's storage is written in full by the operation that makes it.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PictureBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

struct I420Frame {
  PictureBytes data;
  uint64_t width = 0;
  uint64_t height = 0;
};

// Video-range black, the colour of bars and of pictures made from nothing.
inline constexpr uint8_t kBlackY = 16;
inline constexpr uint8_t kBlackUV = 128;

constexpr uint64_t even_down(uint64_t v) { return v & ~uint64_t(1); }

inline uint64_t luma_size(const I420Frame& f) { return f.width * f.height; }
inline uint64_t chroma_size(const I420Frame& f) { return (f.width / 2) * (f.height / 2); }

// True when the picture has at least 2 x 2 even-sized pixels and data for all
// three planes; only such a picture is read by the operations.
bool has_pixels(const I420Frame& f);

// A zero-filled picture of width x height, each rounded down to even.
I420Frame make_frame(uint64_t width, uint64_t height);
// The same size, its bytes not yet written: for an operation that writes every
// byte of the picture it makes.
I420Frame sized_frame(uint64_t width, uint64_t height);
// The same, filled with video-range black.
I420Frame black_frame(uint64_t width, uint64_t height);

// The three planes; only meaningful for a picture with has_pixels().
inline std::span<uint8_t> y_plane(I420Frame& f) { return {f.data.data(), luma_size(f)}; }
inline std::span<uint8_t> u_plane(I420Frame& f) { return {f.data.data() + luma_size(f), chroma_size(f)}; }
inline std::span<uint8_t> v_plane(I420Frame& f) {
  return {f.data.data() + luma_size(f) + chroma_size(f), chroma_size(f)};
}
inline std::span<const uint8_t> y_plane(const I420Frame& f) { return {f.data.data(), luma_size(f)}; }
inline std::span<const uint8_t> u_plane(const I420Frame& f) { return {f.data.data() + luma_size(f), chroma_size(f)}; }
inline std::span<const uint8_t> v_plane(const I420Frame& f) {
  return {f.data.data() + luma_size(f) + chroma_size(f), chroma_size(f)};
}

// Copies the decoder's three planes (rows `*_stride` bytes apart) into a new
// picture; an odd width or height drops the last column or row. Planes too
// short for their strides and sizes give a picture without pixels.
I420Frame from_planes(uint64_t width, uint64_t height, std::span<const uint8_t> y_plane,
                      std::span<const uint8_t> u_plane, std::span<const uint8_t> v_plane, uint64_t y_stride,
                      uint64_t u_stride, uint64_t v_stride);

}  // namespace tamsorin
