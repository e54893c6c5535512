#pragma once
// A planar 4:2:0 picture: the Y plane, then U and V at half width and half
// height, rows without padding. Width and height are always even.
#include <cstdint>
#include <vector>

namespace tamsorin {

struct I420Frame {
  std::vector<uint8_t> data;
  uint64_t width = 0;
  uint64_t height = 0;
};

}  // namespace tamsorin
