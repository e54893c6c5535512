#include "annexb.h"

#include <cstddef>
#include <utility>

namespace tamsorin::test {

AnnexBStream split_annexb(const std::vector<uint8_t>& s) {
  std::vector<std::pair<size_t, size_t>> nals;  // start of the start code, start of the NAL
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      const size_t begin = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      nals.push_back({begin, i + 3});
      i += 2;
    }
  }
  AnnexBStream out;
  AccessUnit au;
  bool au_has_slice = false;
  for (size_t k = 0; k < nals.size(); ++k) {
    const size_t begin = nals[k].first, body = nals[k].second;
    const size_t end = k + 1 < nals.size() ? nals[k + 1].first : s.size();
    if (body >= end) continue;
    const int type = s[body] & 0x1f;
    if (type == 7 || type == 8) {
      // Parameter sets repeated before later key frames stay with the
      // configuration, as a phone's encoder hands them over once.
      if (out.units.empty() && !au_has_slice)
        out.config.insert(out.config.end(), s.begin() + long(begin), s.begin() + long(end));
      continue;
    }
    const bool slice = type == 1 || type == 5;
    // first_mb_in_slice is the first field of a slice header; its code for 0
    // is a single 1 bit, so a set top bit starts a new picture. Anything
    // else (SEI, delimiters) after a slice begins the next picture too.
    const bool first_in_picture = slice && body + 1 < end && (s[body + 1] & 0x80);
    if ((first_in_picture || !slice) && au_has_slice) {
      out.units.push_back(std::move(au));
      au = {};
      au_has_slice = false;
    }
    au.data.insert(au.data.end(), s.begin() + long(begin), s.begin() + long(end));
    if (slice) au_has_slice = true;
    if (type == 5) au.key = true;
  }
  if (au_has_slice) out.units.push_back(std::move(au));
  return out;
}

}  // namespace tamsorin::test
