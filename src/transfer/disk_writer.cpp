#include "transfer/disk_writer.h"

#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace tamsorin {

void DiskWriter::start(int fd) {
  fd_ = fd;
  len_ = 0;
  error_.reset();
}

std::span<uint8_t> DiskWriter::room() {
  // Not value-initialised: pages are touched only when bytes arrive.
  if (!block_) block_.reset(new uint8_t[kBlockSize]);
  return {block_.get() + len_, kBlockSize - len_};
}

void DiskWriter::filled(size_t n) {
  len_ += n;
  if (len_ == kBlockSize) write_out();
}

void DiskWriter::write_out() {
  // After an error the rest of the file is not written; the caller fails it.
  for (size_t off = 0; !error_ && off < len_;) {
    ssize_t n = ::write(fd_, block_.get() + off, len_ - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = Error(errno_text(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  len_ = 0;
}

Status DiskWriter::finish() {
  write_out();
  if (error_) return *error_;
  return {};
}

void DiskWriter::abandon() {
  len_ = 0;
  fd_ = -1;
}

}  // namespace tamsorin
