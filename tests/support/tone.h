#pragma once
// The sound the audio tests send and read back: 48 kHz 16-bit little-endian
// PCM.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamsorin::test {

// Mono sine at half level, `frames` long from frame `from`, so that packets
// cut one after another join without a seam.
std::vector<uint8_t> half_level_tone(double hz, size_t frames, size_t from);

// The left channel of interleaved stereo bytes, as floats.
std::vector<float> left_channel(const std::vector<uint8_t>& bytes);

}  // namespace tamsorin::test
