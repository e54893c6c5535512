#pragma once
// Brotli streams made of uncompressed meta-blocks: valid input for the real
// decoder without needing an encoder in the tests.
#include <cstdint>
#include <string>
#include <vector>

namespace tamsorin::test {

inline std::vector<uint8_t> stored_brotli(const std::string& data) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int nbits = 0;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      acc |= ((v >> i) & 1u) << nbits;
      if (++nbits == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        nbits = 0;
      }
    }
  };
  auto pad = [&] {
    if (nbits) put(0, 8 - nbits);
  };
  put(0, 1);  // window of 16 bits
  for (size_t pos = 0; pos < data.size();) {
    const size_t len = std::min<size_t>(65536, data.size() - pos);
    put(0, 1);                                // not the last meta-block
    put(0, 2);                                // four nibbles of length
    put(static_cast<uint32_t>(len - 1), 16);  // length - 1
    put(1, 1);                                // uncompressed
    pad();
    out.insert(out.end(), data.begin() + pos, data.begin() + pos + len);
    pos += len;
  }
  put(1, 1);  // last
  put(1, 1);  // and empty
  pad();
  return out;
}

}  // namespace tamsorin::test
