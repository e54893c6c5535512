#include "util/parallel.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tamsorin {

namespace {

// Three helpers beside the caller: the loops share out only pictures larger
// than the program makes for itself (frame/row_chunks.h), and more threads
// mostly add wake-ups.
constexpr size_t kMaxWorkers = 3;

// Set on the workers and on a caller while its loop runs.
thread_local bool in_pool = false;

class Pool {
 public:
  Pool() {
    const size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t n = std::min(kMaxWorkers, hw - 1);
    try {
      for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer workers only make the loops slower.
    }
  }

  size_t width() const { return workers_.size() + 1; }
  size_t shared() const { return shared_.load(std::memory_order_relaxed); }

  void run(size_t tasks, parallel_detail::TaskFn fn, void* ctx) {
    // A task that runs a loop of its own, or a second caller, does the work
    // itself.
    std::unique_lock submit(submit_mu_, std::defer_lock);
    if (in_pool || workers_.empty() || !submit.try_lock()) {
      for (size_t t = 0; t < tasks; ++t) fn(ctx, t);
      return;
    }
    in_pool = true;
    shared_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu_);
      fn_ = fn;
      ctx_ = ctx;
      tasks_ = tasks;
      next_.store(0, std::memory_order_relaxed);
      open_ = true;
      ++generation_;
    }
    // Only as many workers as there are tasks beyond the caller's own.
    const size_t helpers = std::min(workers_.size(), tasks - 1);
    if (helpers == workers_.size()) {
      wake_.notify_all();
    } else {
      for (size_t i = 0; i < helpers; ++i) wake_.notify_one();
    }
    claim(fn, ctx, tasks);
    std::unique_lock lk(mu_);
    open_ = false;  // a worker that wakes from now on has nothing to join
    done_.wait(lk, [this] { return active_ == 0; });
    in_pool = false;
    // Only now, with no worker left on the caller's context, may a task's
    // exception leave the loop.
    if (auto e = std::exchange(failure_, nullptr)) std::rethrow_exception(e);
  }

 private:
  // Runs tasks until none is left. A task that throws stops the loop: the
  // tasks not yet begun are skipped and the first exception is kept for the
  // caller, so that it never ends a worker's thread.
  void claim(parallel_detail::TaskFn fn, void* ctx, size_t tasks) {
    try {
      for (size_t t; (t = next_.fetch_add(1, std::memory_order_relaxed)) < tasks;) fn(ctx, t);
    } catch (...) {
      next_.store(tasks, std::memory_order_relaxed);
      std::lock_guard lk(mu_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  void work() {
    in_pool = true;
    uint64_t seen = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return open_ && generation_ != seen; });
      seen = generation_;
      ++active_;
      const auto fn = fn_;
      void* ctx = ctx_;
      const size_t tasks = tasks_;
      lk.unlock();
      claim(fn, ctx, tasks);
      lk.lock();
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::mutex submit_mu_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> workers_;
  parallel_detail::TaskFn fn_ = nullptr;
  void* ctx_ = nullptr;
  size_t tasks_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> shared_{0};
  uint64_t generation_ = 0;
  size_t active_ = 0;
  bool open_ = false;
  std::exception_ptr failure_;
};

// Never destroyed: detached threads may still run picture loops while the
// process exits, and the workers end with it.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

size_t parallel_width() { return pool().width(); }

namespace parallel_detail {

void run_tasks(size_t tasks, TaskFn fn, void* context) { pool().run(tasks, fn, context); }

size_t shared_loops() { return pool().shared(); }

CallerOnly::CallerOnly() : was_(in_pool) { in_pool = true; }
CallerOnly::~CallerOnly() { in_pool = was_; }

}  // namespace parallel_detail

}  // namespace tamsorin
