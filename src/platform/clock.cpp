/*
 * Reads the system's real-time clock; both units round down, so 1999 microseconds give 1
 * millisecond.
 */
#include "platform/clock.h"

#include <ctime>

namespace tamsorin {

uint64_t now_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t now_millis() { return now_micros() / 1000u; }

}  // namespace tamsorin
