#pragma once
// Writes a received file from the receive loop's own thread, behind one
// block of kBlockSize bytes: the loop gets room in the block, receives
// straight into it, and a full block goes to the file at once. There is no
// second thread: with every CPU busy, each hand-over of a block to one waits
// until that thread gets a CPU again (both threads spent about as long
// runnable-but-waiting as working), and a plain copy has no hand-over to
// wait for. The block's pages are touched only as bytes arrive, so a
// connection costs at most one block however fast the phone sends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "util/result.h"

namespace tamsorin {

class DiskWriter {
 public:
  static constexpr size_t kBlockSize = 1024 * 1024;

  // What follows goes to `fd`; the error of the previous file is forgotten.
  void start(int fd);
  // Free room at the end of the block (never empty).
  std::span<uint8_t> room();
  // `n` bytes were put into the room last given; a full block is written.
  void filled(size_t n);
  // Writes what is gathered; the first write error of this file, if any.
  Status finish();
  // Drops what is not written yet.
  void abandon();
  // The first write error of this file so far.
  const std::optional<Error>& failed() const { return error_; }

 private:
  void write_out();

  std::unique_ptr<uint8_t[]> block_;
  size_t len_ = 0;
  int fd_ = -1;
  std::optional<Error> error_;
};

}  // namespace tamsorin
