/*
 * Joins byte pairs into floats and limits floats before they become 16-bit samples.
 */
#include "audio/pcm.h"

#include <cmath>

namespace tamsorin {

std::vector<float> pcm16le_to_f32(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The low byte comes first: 0x00 0x80 joins to 0x8000, which the signed cast reads as -32768,
    // so -1.0 comes out.
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    out[i] = i16_to_f32(v);
  }
  return out;
}

int16_t playback_sample_i16(float x) {
  if (std::isnan(x)) return 0;
  float v = x * 32767.0f;
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  return static_cast<int16_t>(v);
}

int16_t capture_sample_i16(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return playback_sample_i16(x);
}

}  // namespace tamsorin
