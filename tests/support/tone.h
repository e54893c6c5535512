#pragma once
// The sound the audio tests send and read back: 48 kHz 16-bit little-endian
// PCM.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tamsorin::test {

// Mono sine at half level, `frames` long from frame `from`, so that packets
// cut one after another join without a seam.
std::vector<uint8_t> half_level_tone(double hz, size_t frames, size_t from);

// The left channel of interleaved stereo bytes, as floats.
std::vector<float> left_channel(const std::vector<uint8_t>& bytes);

// What a recording has written so far.
std::vector<uint8_t> recorded(const std::string& path);

// What came of a tone: its stretches of sound, split wherever at least 1 ms
// stays quiet (a gap of silence, where sound came too slowly), and the level
// and pitch within each over its whole periods.
struct Stretch {
  size_t from = 0, to = 0;  // samples of the left channel
  double rms = 0, hz = 0;   // 0 when it holds fewer than four periods
};
struct Sound {
  std::vector<Stretch> stretches;
  size_t gaps = 0;           // silences between stretches
  double gap_seconds = 0;    // their length together
  double sound_seconds = 0;  // the stretches' length together
  double min_hz = 0, max_hz = 0, min_rms = 0, max_rms = 0;  // over the stretches of four periods or more
  size_t judged = 0;                                        // those stretches
};

// Of interleaved stereo bytes, the left channel.
Sound sound_of(const std::vector<uint8_t>& bytes);
std::string describe(const Sound& s);

// Every stretch long enough to have a pitch holds `hz` and `rms`: gaps of
// silence may split a tone, but neither its pitch nor its level changes.
// False when there was no such stretch.
bool expect_pitch_and_level(const Sound& s, double hz, double hz_tolerance, double rms, double rms_tolerance);

}  // namespace tamsorin::test
