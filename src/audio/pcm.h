#pragma once
// Conversions between the 16-bit little-endian PCM of the wire and the float
// samples of the device streams.
#include <cstdint>
#include <span>
#include <vector>

namespace tamsorin {

// One sample per whole pair of bytes, v / 32768; an odd last byte is ignored.
std::vector<float> pcm16le_to_f32(std::span<const uint8_t> bytes);

// For a 16-bit playback buffer: x × 32767 limited to the 16-bit range and
// truncated toward zero; NaN gives 0. The limit comes before the conversion,
// since an out-of-range float-to-integer conversion is undefined.
int16_t playback_sample_i16(float x);

// For the phone's speaker: x limited to -1..1 first, then as above, so that
// -1.0 and anything below give -32767.
int16_t capture_sample_i16(float x);

// A 16-bit device sample as float, v / 32768.
inline float i16_to_f32(int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); }

}  // namespace tamsorin
