#pragma once
// Which vector instructions the picture loops use. Every loop has a plain form
// that is the reference; the tests run each form this processor has against it.
#include <cstdint>
#include <span>
#include <vector>

#include "frame/frame.h"

namespace tamsorin::frame_detail {

enum class Simd { Plain, Sse2, Avx2 };

// The best this processor runs (checked once, at run time).
Simd best_simd();
// Plain, and every better level up to best_simd().
std::vector<Simd> available_simd();
const char* simd_name(Simd s);

// The operations at a given level; the public functions use best_simd().
void rotate_plane_using(Simd simd, std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                        std::span<uint8_t> destination_plane, uint32_t angle, bool mirror, bool flip);
// rotate_frame into a picture the caller made (of the turned size); the three
// planes share one parallel loop.
void rotate_frame_into(const I420Frame& frame, I420Frame& out, uint32_t angle, bool mirror, bool flip);
void bilinear_scale_plane_using(Simd simd, std::span<const uint8_t> source_plane, uint64_t source_width,
                                uint64_t source_height, std::span<uint8_t> destination_plane,
                                uint64_t destination_width, uint64_t destination_height);
void scale_plane_into_using(Simd simd, std::span<const uint8_t> source_plane, uint64_t source_width,
                            uint64_t source_height, std::span<uint8_t> destination_plane, uint64_t destination_stride,
                            uint64_t x, uint64_t y, uint64_t rect_width, uint64_t rect_height);

}  // namespace tamsorin::frame_detail
