#include "support/tone.h"

#include <cmath>

namespace tamsorin::test {

std::vector<uint8_t> half_level_tone(double hz, size_t frames, size_t from) {
  constexpr double kPi = 3.14159265358979323846;
  std::vector<uint8_t> out;
  out.reserve(2 * frames);
  for (size_t f = from; f < from + frames; ++f) {
    const auto v = static_cast<uint16_t>(std::lround(0.5 * 32767.0 * std::sin(2 * kPi * hz * f / 48000.0)));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

std::vector<float> left_channel(const std::vector<uint8_t>& bytes) {
  std::vector<float> x;
  x.reserve(bytes.size() / 4);
  for (size_t i = 0; i + 1 < bytes.size(); i += 4)
    x.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))) / 32768.0f);
  return x;
}

}  // namespace tamsorin::test
