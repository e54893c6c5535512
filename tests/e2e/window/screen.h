#pragma once
// The X screen as pixels: a screenshot through ImageMagick, read back as a
// plain RGB picture, and the few questions the window tests ask of it.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tamsorin::test {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Shot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  bool ok() const { return width > 0 && rgb.size() == size_t(width) * height * 3; }
  Rgb at(int x, int y) const {
    const size_t i = (size_t(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // Pixels of the box within `tolerance` (per channel) of `colour`.
  int count_near(int x0, int y0, int w, int h, Rgb colour, int tolerance) const {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) {
        const Rgb p = at(x, y);
        if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
            std::abs(p.b - colour.b) <= tolerance)
          ++n;
      }
    return n;
  }
};

inline bool near(Rgb a, Rgb b, int tolerance = 6) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Reads a binary PPM (P6, maxval 255) as ImageMagick writes it.
inline Shot read_ppm(const std::string& path) {
  Shot s;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> s.width >> s.height >> maxval;
  if (magic != "P6" || maxval != 255) return {};
  in.get();
  s.rgb.assign(std::istreambuf_iterator<char>(in), {});
  if (!s.ok()) return {};
  return s;
}

}  // namespace tamsorin::test
