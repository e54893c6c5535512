#include "transfer/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"
#include "transfer/receive_folder.h"
#include "transfer/transfer_texts.h"

namespace tamsorin {

namespace {

constexpr uint64_t kLastNumber = 9999;

Error os_error(int err) { return Error(errno_text(err)); }

bool taken(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens folder `name` below `dir_fd`, making it when missing; a link there is
// refused rather than followed.
Result<int> open_subdir(int dir_fd, const std::string& name) {
  if (::mkdirat(dir_fd, name.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return fd;
}

// The name for attempt i: the name itself, then "name (2)" ... and at last one
// made unique by the clock.
std::string candidate(const std::string& name, uint64_t i) {
  if (i == 1) return name;
  if (i <= kLastNumber) return numbered_name(name, i);
  return numbered_name(name, now_millis());
}

// Moves without replacing; where the file system cannot refuse to replace in
// one step, a hard link does the same.
int rename_noreplace(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dir_fd, from.c_str(), 0);
  return 0;
}

}  // namespace

PartFile::PartFile(PartFile&& o) noexcept { *this = std::move(o); }

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    discard();
    dir_fd_ = std::exchange(o.dir_fd_, -1);
    fd_ = std::exchange(o.fd_, -1);
    folder_ = std::move(o.folder_);
    final_name_ = std::move(o.final_name_);
    part_name_ = std::move(o.part_name_);
    buf_ = std::move(o.buf_);
    buf_cap_ = o.buf_cap_;
    part_exists_ = std::exchange(o.part_exists_, false);
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

Result<PartFile> PartFile::create(const std::filesystem::path& root, const std::vector<std::string>& folders,
                                  const std::string& file_name, size_t buffer_size) {
  if (auto st = make_dirs(root); !st) return st.take_error();
  PartFile f;
  f.buf_cap_ = buffer_size;
  f.dir_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.dir_fd_ < 0) return os_error(errno);
  f.folder_ = root;
  for (const auto& name : folders) {
    auto sub = open_subdir(f.dir_fd_, name);
    if (!sub) return sub.take_error();
    ::close(std::exchange(f.dir_fd_, *sub));
    f.folder_ /= name;
  }
  for (uint64_t i = 1;; ++i) {
    std::string name = candidate(file_name, i);
    if (taken(f.dir_fd_, name) && i <= kLastNumber) continue;
    std::string part = name + xfer::kPartSuffix;
    int fd = ::openat(f.dir_fd_, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A stale part file or something planted there: never reuse it.
      if (errno == EEXIST && i <= kLastNumber) continue;
      return os_error(errno);
    }
    f.fd_ = fd;
    f.final_name_ = std::move(name);
    f.part_name_ = std::move(part);
    f.part_exists_ = true;
    break;
  }
  f.buf_.reserve(buffer_size);
  return f;
}

Status PartFile::write_bytes(const uint8_t* data, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t n = ::write(fd_, data + off, len - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status PartFile::write_out() {
  Status st = write_bytes(buf_.data(), buf_.size());
  buf_.clear();
  return st;
}

Status PartFile::append(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Error("file is not open");
  if (bytes.size() <= buf_cap_ - buf_.size()) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto st = write_out(); !st) return st;
  if (bytes.size() >= buf_cap_) {
    // A payload as large as the buffer goes straight to the file.
    return write_bytes(bytes.data(), bytes.size());
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

Status PartFile::close() {
  if (fd_ < 0) return Error("file is not open");
  Status st = write_out();
  if (::close(std::exchange(fd_, -1)) != 0 && st) st = os_error(errno);
  return st;
}

Result<std::string> PartFile::commit() {
  for (uint64_t i = 1;; ++i) {
    std::string name = candidate(final_name_, i);
    int err = rename_noreplace(dir_fd_, part_name_, name);
    if (err == 0) {
      part_exists_ = false;
      final_name_ = name;
      reset();
      return name;
    }
    if (err != EEXIST || i > kLastNumber) return os_error(err);
  }
}

void PartFile::discard() {
  // Bytes still buffered would only be deleted with the file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (part_exists_ && dir_fd_ >= 0) ::unlinkat(dir_fd_, part_name_.c_str(), 0);
  part_exists_ = false;
  reset();
}

void PartFile::reset() {
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
  buf_.clear();
}

}  // namespace tamsorin
