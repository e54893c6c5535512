#pragma once
// Rotation by quarter turns clockwise, then an optional left-right mirror and
// top-bottom flip in the turned picture's own coordinates.
#include <cstdint>
#include <span>

#include "frame/frame.h"

namespace tamsorin {

// Turns `frame` by `angle` degrees clockwise (taken modulo 360; an angle that is
// no multiple of 90 turns nothing), then mirrors and flips. Angle 0 without
// mirror or flip returns the very picture it was given; otherwise the input's
// storage is released before the call returns.
I420Frame rotate_frame(I420Frame frame, uint32_t angle, bool mirror, bool flip);

// One plane of source_width x source_height into a destination plane of the
// same byte count (its width and height swap for quarter turns). Every byte of
// the destination is written; planes shorter than the size write nothing.
void rotate_plane(std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                  std::span<uint8_t> destination_plane, uint32_t angle, bool mirror, bool flip);

}  // namespace tamsorin
