/*
 * Splits a row range into chunks that the caller and its helper threads claim from one atomic
 * counter. run() publishes the job under mu_ and raises generation_ to wake helpers; each thread
 * adds its share to finished_, and the caller waits until that equals chunks_ and no helper is
 * active.
 */
#include "row_pool.h"

#include <algorithm>

namespace softcam {

RowPool::RowPool(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work_loop(); });
}

RowPool::~RowPool() {
  {
    // Setting the flag under the lock keeps a worker from missing the wake between its test and
    // its sleep.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned RowPool::default_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  // An unknown processor count is reported as 0 and gives no helpers.
  return n > 1 ? std::min(n - 1, 3u) : 0u;
}

void RowPool::take_chunks() {
  size_t done = 0;
  for (;;) {
    const size_t c = next_.fetch_add(1);
    if (c >= chunks_) break;
    (*body_)(c * chunk_, std::min(rows_, (c + 1) * chunk_));
    ++done;
  }
  if (done) {
    std::lock_guard lk(mu_);
    finished_ += done;
    if (finished_ == chunks_ && active_ == 0) done_.notify_all();
  }
}

void RowPool::work_loop() {
  unsigned seen = 0;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      wake_.wait(lk, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      ++active_;
    }
    take_chunks();
    std::lock_guard lk(mu_);
    // run() returns only once no helper still looks at its body.
    if (--active_ == 0 && finished_ == chunks_) done_.notify_all();
  }
}

void RowPool::run(size_t rows, const std::function<void(size_t, size_t)>& body, unsigned threads) {
  if (rows == 0) return;
  const size_t helpers = std::min<size_t>(threads_.size(), threads > 0 ? threads - 1 : 0);
  if (helpers == 0) {
    body(0, rows);
    return;
  }
  {
    std::lock_guard lk(mu_);
    body_ = &body;
    rows_ = rows;
    // A few chunks per thread even out threads that start late.
    const size_t parts = (helpers + 1) * 4;
    chunk_ = std::max<size_t>(1, (rows + parts - 1) / parts);
    // Rounded up so the last chunk may be short: 1080 rows with 3 helpers make 16 chunks of 68
    // rows, the last holding 60.
    chunks_ = (rows + chunk_ - 1) / chunk_;
    finished_ = 0;
    next_.store(0);
    ++generation_;
  }
  if (helpers == threads_.size()) {
    wake_.notify_all();
  } else {
    for (size_t i = 0; i < helpers; ++i) wake_.notify_one();
  }
  take_chunks();
  std::unique_lock lk(mu_);
  done_.wait(lk, [&] { return finished_ == chunks_ && active_ == 0; });
  body_ = nullptr;
}

}  // namespace softcam
