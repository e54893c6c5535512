#include "framework/pool.h"

#include <chrono>
#include <thread>

#include "util/log.h"

namespace tamsorin::fw {

namespace {
// Long enough that a burst of dialogs reuses its threads.
constexpr auto kIdleEnd = std::chrono::seconds(30);
}  // namespace

BlockingPool::BlockingPool(size_t max_threads) : max_(max_threads) {}

size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void BlockingPool::spawn(std::function<void()> task) {
  bool grow = false;
  {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
    // Idle workers that are already woken count as taken.
    if (idle_ < tasks_.size() && threads_ < max_) {
      ++threads_;
      grow = true;
    }
  }
  cv_.notify_one();
  if (grow) {
    try {
      // The pool lives for the whole process, so detached workers never outlive it.
      std::thread([this] { worker(); }).detach();
    } catch (const std::exception& e) {
      std::lock_guard lk(mu_);
      --threads_;
      log::framework().error("blocking pool: cannot start a thread: {}", e.what());
    }
  }
}

void BlockingPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lk, kIdleEnd, [&] { return !tasks_.empty(); });
    --idle_;
    if (!got) {
      --threads_;
      return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::framework().error("blocking task failed: {}", e.what());
    } catch (...) {
      log::framework().error("blocking task failed");
    }
    lk.lock();
  }
}

}  // namespace tamsorin::fw
