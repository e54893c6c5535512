#pragma once
// The data-parallel loop over row chunks, on a small process-wide pool of
// workers that sleep between calls. A picture comes every 33 ms and its work
// takes a few milliseconds: workers that spin or steal between pictures would
// cost more CPU than the work they share, so there are few of them and they
// block on a condition variable.
#include <algorithm>
#include <cstddef>

namespace tamsorin {

namespace parallel_detail {

using TaskFn = void (*)(void* context, size_t task);

// Runs fn(context, t) for every t in [0, tasks) on the calling thread and the
// pool's workers, and returns when all are done; the first exception of a
// task is thrown on the caller after the others have ended. A call made while the pool is
// busy (from another thread, or from inside a task) runs on its own thread.
void run_tasks(size_t tasks, TaskFn fn, void* context);

// How many loops have been handed to the workers so far (each woke at least
// one of them); for the tests of which work is shared out.
size_t shared_loops();

// While one lives, the loops of its thread run on that thread alone (the
// figure of the code itself, in the benchmarks).
class CallerOnly {
 public:
  CallerOnly();
  ~CallerOnly();
  CallerOnly(const CallerOnly&) = delete;
  CallerOnly& operator=(const CallerOnly&) = delete;

 private:
  bool was_;
};

}  // namespace parallel_detail

// How many threads a parallel loop uses at most, the caller included.
size_t parallel_width();

// Runs body(first_row, end_row) for every chunk of `rows_per_chunk` rows and
// returns when all are done. A body that throws stops the loop (chunks not
// yet begun are skipped) and the first exception reaches the caller once no
// worker is still running a chunk.
template <class F>
void for_row_chunks(size_t rows, size_t rows_per_chunk, F&& body) {
  if (rows == 0) return;
  if (rows_per_chunk == 0) rows_per_chunk = 1;
  const size_t chunks = (rows + rows_per_chunk - 1) / rows_per_chunk;
  if (chunks == 1) {
    body(size_t(0), rows);
    return;
  }
  struct Context {
    F& body;
    size_t rows, per;
  } ctx{body, rows, rows_per_chunk};
  parallel_detail::run_tasks(
      chunks,
      [](void* p, size_t c) {
        auto& x = *static_cast<Context*>(p);
        x.body(c * x.per, std::min(x.rows, (c + 1) * x.per));
      },
      &ctx);
}

}  // namespace tamsorin
