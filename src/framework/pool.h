#pragma once
// A pool for blocking work (dialogs, registration, file manager calls) that
// grows a thread whenever every worker is busy, so that one long task never
// holds up another; idle workers end after a while.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tamsorin::fw {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 64);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Never waits; a task that throws is logged and the worker goes on.
  void spawn(std::function<void()> task);
  size_t threads() const;

 private:
  void worker();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0, idle_ = 0, max_;
};

}  // namespace tamsorin::fw
