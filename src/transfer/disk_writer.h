#pragma once
// Writes a received file on a thread of its own ("xfer-disk"), so that the
// next bytes arrive from the socket while the last ones go to disk. The
// receive loop gets room in a block, receives straight into it and hands the
// full block over; the block comes back once it is written. At most kBlocks
// blocks exist per connection, so memory stays flat however fast the phone
// sends, and a block's pages are touched only as bytes arrive.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "util/result.h"

namespace tamsorin {

class DiskWriter {
 public:
  static constexpr size_t kBlockSize = 1024 * 1024;
  static constexpr size_t kBlocks = 4;

  DiskWriter();
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // What follows goes to `fd`; the error of the previous file is forgotten.
  // Only after finish() or abandon().
  void start(int fd);
  // Free room at the end of the block being filled (never empty); waits for
  // a block to come back when all of them are on their way to disk.
  std::span<uint8_t> room();
  // `n` bytes were put into the room last given.
  void filled(size_t n);
  // Hands over what was gathered and waits until everything is written;
  // the first write error of this file, if any.
  Status finish();
  // Drops what is not written yet and waits until the thread no longer
  // touches the file.
  void abandon();
  // The first write error of this file so far, without waiting.
  std::optional<Error> failed();

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
  };
  void run();
  void hand_over();  // current_ to the queue (caller holds no lock)

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> queue_;
  std::vector<Block> free_;
  size_t blocks_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  bool skip_ = false;
  int fd_ = -1;
  std::optional<Error> error_;
  Block current_;  // only the receive loop touches it
  std::thread thread_;
};

}  // namespace tamsorin
