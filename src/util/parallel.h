#pragma once
// The data-parallel loop over row chunks: one process-wide worker pool.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>

namespace tamsorin {

// Runs body(first_row, end_row) for every chunk of `rows_per_chunk` rows and
// returns when all are done.
template <class F>
void for_row_chunks(size_t rows, size_t rows_per_chunk, F&& body) {
  if (rows == 0) return;
  if (rows_per_chunk == 0) rows_per_chunk = 1;
  const size_t chunks = (rows + rows_per_chunk - 1) / rows_per_chunk;
  if (chunks == 1) {
    body(size_t(0), rows);
    return;
  }
  tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
    body(c * rows_per_chunk, std::min(rows, (c + 1) * rows_per_chunk));
  });
}

}  // namespace tamsorin
