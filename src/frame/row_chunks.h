#pragma once
// How the picture operations group destination rows into tasks of the shared
// worker pool: big enough that scheduling costs nothing, small enough that all
// workers get some.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "util/parallel.h"

namespace tamsorin::frame_detail {

inline constexpr uint64_t kTaskBytes = 32 * 1024;
// The output each thread of a loop must have at least. A picture comes every
// 33 ms and the workers sleep in between; a worker woken for a share of a
// picture reads what the caller has just written from another core's cache,
// at a clock that has not yet risen. Measured at that pace, no operation on a
// picture of up to 3840 x 2160 costs less CPU time on the pool than on the
// caller (a 4K colour conversion: 4.9 ms on four threads against 3.2 ms on
// one), so only larger pictures than the program ever makes are shared out.
inline constexpr uint64_t kBytesPerThread = 16'000'000;

inline size_t rows_per_task(uint64_t row_bytes) {
  return size_t(std::max<uint64_t>(1, kTaskBytes / std::max<uint64_t>(1, row_bytes)));
}

// How many threads a loop writing `bytes` pays for, the caller included.
inline uint64_t threads_for(uint64_t bytes) {
  return std::max<uint64_t>(1, std::min<uint64_t>(parallel_width(), bytes / kBytesPerThread));
}

// Runs body(first_row, end_row) over `rows` rows of `row_bytes` bytes each.
template <class F>
void for_rows(uint64_t rows, uint64_t row_bytes, F&& body) {
  const uint64_t threads = threads_for(rows * row_bytes);
  if (threads < 2) {
    if (rows > 0) body(size_t(0), size_t(rows));
    return;
  }
  // Fewer threads than the pool has: one chunk each, so that only those wake.
  const size_t per = threads < parallel_width() ? size_t((rows + threads - 1) / threads) : rows_per_task(row_bytes);
  for_row_chunks(size_t(rows), per, std::forward<F>(body));
}

// Converts a float or double to an unsigned integer in [0, hi]; NaN gives 0.
// A plain cast of an out-of-range value is undefined.
template <class T>
uint64_t clamp_to_u64(T v, uint64_t hi) {
  if (!(v > T(0))) return 0;
  if (v >= T(hi)) return hi;
  return uint64_t(v);
}

}  // namespace tamsorin::frame_detail
