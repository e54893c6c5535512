#pragma once
#include <chrono>
#include <cstdint>

namespace tamsorin {

// Wall-clock microseconds since 1970-01-01 UTC; 0 for a clock before 1970.
uint64_t now_micros();
// Wall-clock milliseconds since 1970-01-01 UTC; 0 for a clock before 1970.
uint64_t now_millis();

// Time differences are measured on this clock only.
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
inline MonoTime mono_now() { return MonoClock::now(); }

// Time passed since `earlier`; a clock that reads earlier counts as none.
inline MonoClock::duration since(MonoTime earlier) {
  auto now = mono_now();
  return now > earlier ? now - earlier : MonoClock::duration::zero();
}

}  // namespace tamsorin
