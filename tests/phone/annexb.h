#pragma once
// Splits an Annex-B H.264 stream (start codes) the way a phone sends it: the
// stream's first parameter sets as one codec configuration, and each picture,
// with all of its slices, as one access unit with its key-frame flag.
#include <cstdint>
#include <vector>

namespace tamsorin::test {

struct AccessUnit {
  std::vector<uint8_t> data;
  bool key = false;
};

struct AnnexBStream {
  std::vector<uint8_t> config;  // SPS and PPS with their start codes
  std::vector<AccessUnit> units;
};

AnnexBStream split_annexb(const std::vector<uint8_t>& bytes);

}  // namespace tamsorin::test
