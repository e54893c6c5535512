#include "annexb.h"

#include <cstddef>
#include <utility>

namespace tamsorin::test {

AnnexBStream split_annexb(const std::vector<uint8_t>& b) {
  // Positions of every start code (3 or 4 bytes) and where its NAL begins.
  std::vector<std::pair<size_t, size_t>> nals;  // start-code offset, payload offset
  for (size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      size_t sc = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
      nals.push_back({sc, i + 3});
      i += 2;
    }
  }
  AnnexBStream out;
  std::vector<uint8_t> pending;  // SEI, delimiters: go with the next picture
  for (size_t n = 0; n < nals.size(); ++n) {
    size_t begin = nals[n].first;
    size_t end = n + 1 < nals.size() ? nals[n + 1].first : b.size();
    if (nals[n].second >= end) continue;
    int type = b[nals[n].second] & 0x1F;
    std::vector<uint8_t> nal(b.begin() + begin, b.begin() + end);
    if (type == 7 || type == 8) {
      out.config.insert(out.config.end(), nal.begin(), nal.end());
    } else if (type == 1 || type == 5) {
      AccessUnit au;
      au.data = std::move(pending);
      pending.clear();
      au.data.insert(au.data.end(), nal.begin(), nal.end());
      au.key = type == 5;
      out.units.push_back(std::move(au));
    } else {
      pending.insert(pending.end(), nal.begin(), nal.end());
    }
  }
  return out;
}

}  // namespace tamsorin::test
