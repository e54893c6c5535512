#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace tamsorin {

uint32_t secure_u32() {
  uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel generator (a very old kernel): fall back to the C++ device.
      static thread_local std::random_device rd;
      return rd();
    }
  }
  return v;
}

uint32_t secure_below(uint32_t bound) {
  // Reject the top sliver that would make some values more likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    uint32_t v = secure_u32();
    if (v < limit) return v % bound;
  }
}

std::string random_hex(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += kDigits[secure_u32() & 0xF];
  return s;
}

}  // namespace tamsorin
