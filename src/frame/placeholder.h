#pragma once
// The idle picture shown by the camera while no video arrives: a dark blue
// field with a light ring and a centre disc.
#include <cstdint>

#include "frame/frame.h"

namespace tamsorin {

inline constexpr uint8_t kIdleFieldY = 28;
inline constexpr uint8_t kIdleRingY = 150;
inline constexpr uint8_t kIdleDiscY = 110;
inline constexpr uint8_t kIdleU = 136;
inline constexpr uint8_t kIdleV = 124;

// The idle picture of width x height (rounded down to even). Callers make it
// once per size: it takes a square root per pixel.
I420Frame placeholder_frame(uint64_t width, uint64_t height);

}  // namespace tamsorin
