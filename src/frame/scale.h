#pragma once
// Nearest-neighbour scaling and cropping, the base of every other fit.
#include <cstdint>
#include <span>
#include <vector>

#include "frame/frame.h"

namespace tamsorin {

// Entry i is min(i * source_size / destination_size, source_size - 1): the
// source index for each destination index. Empty for a destination size of 0.
std::vector<uint64_t> scale_index_table(uint64_t source_size, uint64_t destination_size);

// Writes a nearest-neighbour copy of the whole source plane into the rectangle
// (x, y, rect_width, rect_height) of a destination plane whose rows are
// `destination_stride` bytes apart; bytes outside the rectangle are left alone.
// A call whose rectangle or planes do not fit writes nothing.
void scale_plane_into(std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                      std::span<uint8_t> destination_plane, uint64_t destination_stride, uint64_t x, uint64_t y,
                      uint64_t rect_width, uint64_t rect_height);

// The whole picture stretched to width x height (rounded down to even).
I420Frame scale_exact(const I420Frame& frame, uint64_t width, uint64_t height);

// The even-aligned rectangle at (x, y); sizes below 2 become 2 and a rectangle
// reaching past the right or bottom edge is cut to it.
I420Frame crop_frame(const I420Frame& frame, uint64_t x, uint64_t y, uint64_t crop_width, uint64_t crop_height);

// The target filled edge to edge by the centre of the picture at the target's
// aspect ratio.
I420Frame scale_cover(const I420Frame& frame, uint64_t width, uint64_t height);

}  // namespace tamsorin
