#pragma once
// A few worker threads of the camera's own that share the rows of one
// picture's conversion, for pictures large enough that sharing them out costs
// no more CPU time than converting them on the caller (send_threads).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace softcam {

class RowPool {
 public:
  // `workers` threads beside the caller's own; 0 runs everything on the caller.
  explicit RowPool(unsigned workers);
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  // Runs body(first_row, end_row) over [0, rows) in chunks on at most
  // `threads` threads, the caller's included, and returns when every chunk is
  // done. One call at a time.
  void run(size_t rows, const std::function<void(size_t, size_t)>& body, unsigned threads = ~0u);

  // The number of helpers worth starting on this machine.
  static unsigned default_workers();

 private:
  void work_loop();
  void take_chunks();

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(size_t, size_t)>* body_ = nullptr;
  size_t rows_ = 0, chunk_ = 1, chunks_ = 0;
  std::atomic<size_t> next_{0};
  size_t finished_ = 0;  // chunks done, under mu_
  unsigned active_ = 0;  // helpers inside take_chunks, under mu_
  unsigned generation_ = 0;
  bool stop_ = false;
};

}  // namespace softcam
