#pragma once
// Lines for a descriptor that may stay unwritable for a long time (a pipe
// nobody reads, a terminal stopped with Ctrl-S). Callers only queue a line and
// never wait; one thread of the writer's own writes them out in order. When
// the queue is full a line is dropped and counted, and the writer tells how
// many were dropped, at their place, once it can write again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tamsorin {

// What a writer's queue holds at most.
struct LineLimits {
  size_t lines = 1024;
  size_t bytes = 1 << 20;
};

class LineWriter {
 public:
  // `dropped_line` makes the line that tells of n dropped lines; `on_failure`
  // is called on the writer's thread with the error number when a line pushed
  // as vital cannot be written.
  LineWriter(int fd, std::string thread_name, std::function<std::string(uint64_t)> dropped_line,
             std::function<void(int)> on_failure = {}, LineLimits limits = {});
  // Made once and never destroyed: detached threads may still push while the
  // process ends, so the writer's thread is never joined.
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one line (without its line feed). False when it was dropped.
  bool push(std::string line, bool vital = false);
  // Waits up to `bound` until everything pushed so far is written; true when
  // it was.
  bool flush(std::chrono::milliseconds bound);
  // Lines dropped since the start.
  uint64_t dropped_total() const;

 private:
  struct Entry {
    std::string text;
    uint64_t dropped_before = 0;
    bool vital = false;
  };
  void run();
  int write_all(const std::string& text);

  const int fd_;
  const std::function<std::string(uint64_t)> dropped_line_;
  const std::function<void(int)> on_failure_;
  const LineLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Entry> queue_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0, dropped_total_ = 0;
  bool writing_ = false;
};

}  // namespace tamsorin
