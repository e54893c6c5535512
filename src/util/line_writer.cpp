/*
 * Moves lines from any thread to one descriptor through a bounded queue. push adds an entry under
 * the mutex and wakes a detached thread, which takes one entry at a time and writes it with the
 * mutex released, so a stuck write does not block push. Refused lines are only counted, and the
 * count travels with the next accepted entry. flush waits until that thread reports that nothing
 * is pending.
 */
#include "util/line_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace tamsorin {

LineWriter::LineWriter(int fd, std::string thread_name, std::function<std::string(uint64_t)> dropped_line,
                       std::function<void(int)> on_failure, LineLimits limits)
    : fd_(fd), dropped_line_(std::move(dropped_line)), on_failure_(std::move(on_failure)), limits_(limits) {
  std::thread([this, name = std::move(thread_name)] {
    // Linux refuses a thread name longer than 15 characters instead of cutting it.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run();
  }).detach();
}

bool LineWriter::push(std::string line, bool vital) {
  line += '\n';
  {
    std::lock_guard lk(mu_);
    // The byte limit is not applied to an empty queue, or a line larger than the limit could never
    // be written.
    if (queue_.size() >= limits_.lines || (!queue_.empty() && bytes_ + line.size() > limits_.bytes)) {
      ++dropped_;
      ++dropped_total_;
      return false;
    }
    bytes_ += line.size();
    // After three refused pushes this entry carries 3 and the count restarts at 0, so the notice
    // comes out just before this line.
    queue_.push_back(Entry{std::move(line), std::exchange(dropped_, 0), vital});
  }
  wake_.notify_one();
  return true;
}

bool LineWriter::flush(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, bound, [&] { return queue_.empty() && dropped_ == 0 && !writing_; });
}

uint64_t LineWriter::dropped_total() const {
  std::lock_guard lk(mu_);
  return dropped_total_;
}

void LineWriter::run() {
  for (;;) {
    Entry e;
    {
      std::unique_lock lk(mu_);
      // writing_ stays true from the taking of an entry until this point, so flush also waits for
      // a line that has left the queue but is still being written.
      if (queue_.empty() && dropped_ == 0 && writing_) {
        writing_ = false;
        idle_.notify_all();
      }
      wake_.wait(lk, [&] { return !queue_.empty() || dropped_ > 0; });
      if (!queue_.empty()) {
        e = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= e.text.size();
      } else {
        // Lines dropped after the last one queued: told once the queue is out.
        e.dropped_before = std::exchange(dropped_, 0);
      }
      writing_ = true;
    }
    if (e.dropped_before > 0) (void)write_all(dropped_line_(e.dropped_before) + '\n');
    // An entry without text carries only a count; a pushed line has at least its line feed.
    if (e.text.empty()) continue;
    if (int err = write_all(e.text); err != 0 && e.vital && on_failure_) on_failure_(err);
  }
}

// 0, or the error number of the write that failed.
int LineWriter::write_all(const std::string& text) {
  // A write may take only part of the text, so off marks where the next one resumes.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the descriptor non-blocking: wait here, where
      // waiting holds nobody up.
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else {
      // A write that returns 0 sets no errno, so EIO keeps it from passing as success.
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace tamsorin
