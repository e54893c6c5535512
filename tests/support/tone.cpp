/*
 * Makes the sine that the audio tests play and measures what comes back in a recording. sound_of()
 * takes the left channel, cuts it into stretches of sound at each quiet spell of 1 ms or more, and
 * works out pitch and level per stretch. expect_pitch_and_level() then checks only the extremes
 * kept in Sound, which covers every judged stretch.
 */
#include "support/tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace tamsorin::test {

std::vector<uint8_t> half_level_tone(double hz, size_t frames, size_t from) {
  constexpr double kPi = 3.14159265358979323846;
  std::vector<uint8_t> out;
  out.reserve(2 * frames);
  for (size_t f = from; f < from + frames; ++f) {
    // The phase follows from the absolute frame number, which is what lets packets join. The cast
    // to unsigned keeps the two's complement bits: -1 becomes 0xFFFF.
    const auto v = static_cast<uint16_t>(std::lround(0.5 * 32767.0 * std::sin(2 * kPi * hz * f / 48000.0)));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

std::vector<float> left_channel(const std::vector<uint8_t>& bytes) {
  std::vector<float> x;
  x.reserve(bytes.size() / 4);
  // One stereo frame is four bytes, the left sample first. Bytes 00 40 give 16384 / 32768 = 0.5,
  // and a lone byte at the end is left out.
  for (size_t i = 0; i + 1 < bytes.size(); i += 4)
    x.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))) / 32768.0f);
  return x;
}

std::vector<uint8_t> recorded(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

Sound sound_of(const std::vector<uint8_t>& bytes) {
  const auto x = left_channel(bytes);
  constexpr size_t kGap = 48;  // 1 ms at 48 kHz; a tone dips below the whisper for a few samples only
  Sound s;
  size_t i = 0;
  while (i < x.size()) {
    while (i < x.size() && std::fabs(x[i]) <= 0.05f) ++i;
    if (i == x.size()) break;
    Stretch st{i, i};
    size_t quiet = 0;
    for (; i < x.size() && quiet < kGap; ++i) quiet = std::fabs(x[i]) > 0.05f ? 0 : quiet + 1;
    // Takes the trailing quiet off again: with the last loud sample at 99, the loop stops at i =
    // 148 with quiet = 48, so `to` is 100.
    st.to = i - quiet;
    if (!s.stretches.empty()) {
      ++s.gaps;
      s.gap_seconds += double(st.from - s.stretches.back().to) / 48000;
    }
    s.sound_seconds += double(st.to - st.from) / 48000;
    // Rising zero crossings, placed between samples; each period between two
    // of them, and the level over the whole periods.
    std::vector<double> rises;
    // Linear interpolation: from -0.1 to 0.3 the crossing lies 0.1 / 0.4 = 0.25 of a sample after
    // k - 1.
    for (size_t k = st.from + 1; k < st.to; ++k)
      if (x[k - 1] < 0 && x[k] >= 0) rises.push_back(double(k - 1) + x[k - 1] / (x[k - 1] - x[k]));
    // Five crossings bound four whole periods.
    if (rises.size() >= 5) {
      // A ring that drops its oldest samples may cut one period short: the
      // median period is the tone's.
      std::vector<double> periods;
      for (size_t k = 1; k < rises.size(); ++k) periods.push_back(rises[k] - rises[k - 1]);
      std::nth_element(periods.begin(), periods.begin() + ptrdiff_t(periods.size() / 2), periods.end());
      st.hz = 48000 / periods[periods.size() / 2];
      // Summing from the first crossing to the last covers whole periods only; a partial one would
      // shift the level.
      const auto a = size_t(std::ceil(rises.front())), b = size_t(std::ceil(rises.back()));
      double sum = 0;
      for (size_t k = a; k < b; ++k) sum += double(x[k]) * x[k];
      st.rms = std::sqrt(sum / double(b - a));
      // The first judged stretch sets both ends, as a minimum left at its initial 0 would never
      // rise.
      if (s.judged++ == 0) s.min_hz = s.max_hz = st.hz, s.min_rms = s.max_rms = st.rms;
      s.min_hz = std::min(s.min_hz, st.hz), s.max_hz = std::max(s.max_hz, st.hz);
      s.min_rms = std::min(s.min_rms, st.rms), s.max_rms = std::max(s.max_rms, st.rms);
    }
    s.stretches.push_back(st);
  }
  return s;
}

std::string describe(const Sound& s) {
  std::string out = std::to_string(s.stretches.size()) + " stretches, " + std::to_string(s.gaps) + " gaps (" +
                    std::to_string(s.gap_seconds) + " s), " + std::to_string(s.sound_seconds) + " s of sound:";
  for (const auto& st : s.stretches)
    out += " [" + std::to_string(double(st.from) / 48000) + " s +" + std::to_string(double(st.to - st.from) / 48000) +
           " s " + std::to_string(st.hz) + " Hz rms " + std::to_string(st.rms) + "]";
  return out;
}

bool expect_pitch_and_level(const Sound& s, double hz, double hz_tolerance, double rms, double rms_tolerance) {
  // Without this, the zeros of an empty result would be compared as if they had been measured.
  if (s.judged == 0) {
    ADD_FAILURE() << "no stretch of sound";
    return false;
  }
  EXPECT_NEAR(s.min_hz, hz, hz_tolerance);
  EXPECT_NEAR(s.max_hz, hz, hz_tolerance);
  EXPECT_NEAR(s.min_rms, rms, rms_tolerance);
  EXPECT_NEAR(s.max_rms, rms, rms_tolerance);
  return true;
}

}  // namespace tamsorin::test
