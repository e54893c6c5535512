/*
 * Moves blocks in a circle between two threads: the receive loop fills one, the queue carries it
 * to the disk thread, and the free list brings it back. One mutex guards the shared state, and one
 * condition variable serves the waits of both sides. A write error is kept until the next start(),
 * and blocks queued after it are recycled unwritten.
 */
#include "transfer/disk_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace tamsorin {

DiskWriter::DiskWriter() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "xfer-disk");
    run();
  });
}

DiskWriter::~DiskWriter() {
  {
    std::lock_guard lk(mu_);
    // The thread leaves only when its queue is empty, so the join waits for queued blocks too.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DiskWriter::start(int fd) {
  std::lock_guard lk(mu_);
  fd_ = fd;
  error_.reset();
  skip_ = false;
}

std::span<uint8_t> DiskWriter::room() {
  if (!current_.data) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !free_.empty() || blocks_ < kBlocks; });
    if (!free_.empty()) {
      current_ = std::move(free_.back());
      free_.pop_back();
    } else {
      // Not value-initialised: pages are touched only when bytes arrive.
      current_.data.reset(new uint8_t[kBlockSize]);
      ++blocks_;
    }
    current_.len = 0;
  }
  return {current_.data.get() + current_.len, kBlockSize - current_.len};
}

void DiskWriter::filled(size_t n) {
  current_.len += n;
  if (current_.len == kBlockSize) hand_over();
}

void DiskWriter::hand_over() {
  if (!current_.data) return;
  {
    std::lock_guard lk(mu_);
    if (current_.len == 0)
      free_.push_back(std::move(current_));
    else
      queue_.push_back(std::move(current_));
  }
  // Moving a Block empties `data` but leaves `len` as it was; a fresh Block clears both.
  current_ = Block{};
  cv_.notify_all();
}

Status DiskWriter::finish() {
  hand_over();
  std::unique_lock lk(mu_);
  // An empty queue is not enough: run() takes a block out before writing it.
  cv_.wait(lk, [&] { return queue_.empty() && !writing_; });
  if (error_) return *error_;
  return {};
}

void DiskWriter::abandon() {
  {
    std::lock_guard lk(mu_);
    skip_ = true;
  }
  (void)finish();
}

std::optional<Error> DiskWriter::failed() {
  std::lock_guard lk(mu_);
  return error_;
}

void DiskWriter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Block b = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    const int fd = fd_;
    // Skipped blocks still return to the free list, or room() would wait for ever after an error.
    const bool write = !skip_ && !error_;
    lk.unlock();
    std::optional<Error> err;
    for (size_t off = 0; write && off < b.len;) {
      ssize_t n = ::write(fd, b.data.get() + off, b.len - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = Error(errno_text(errno));
        break;
      }
      // A write may take fewer bytes than asked; the loop goes on from there.
      off += static_cast<size_t>(n);
    }
    lk.lock();
    if (err && !error_) error_ = std::move(err);
    b.len = 0;
    free_.push_back(std::move(b));
    writing_ = false;
    cv_.notify_all();
  }
}

}  // namespace tamsorin
