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
// Below this much output a loop runs on its caller: waking the workers and
// waiting for them costs more than they would save.
inline constexpr uint64_t kParallelBytes = 1024 * 1024;

inline size_t rows_per_task(uint64_t row_bytes) {
  return size_t(std::max<uint64_t>(1, kTaskBytes / std::max<uint64_t>(1, row_bytes)));
}

// Runs body(first_row, end_row) over `rows` rows of `row_bytes` bytes each.
template <class F>
void for_rows(uint64_t rows, uint64_t row_bytes, F&& body) {
  if (row_bytes == 0 || rows <= kParallelBytes / row_bytes) {
    if (rows > 0) body(size_t(0), size_t(rows));
    return;
  }
  for_row_chunks(size_t(rows), rows_per_task(row_bytes), std::forward<F>(body));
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
