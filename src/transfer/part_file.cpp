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

// Opens folder `name` below `dir_fd`, making it when missing (`made` says
// so); a link there is refused rather than followed.
Result<int> open_subdir(int dir_fd, const std::string& name, bool& made) {
  made = ::mkdirat(dir_fd, name.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) return os_error(errno);
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return fd;
}

// The name for attempt i: the first choice, then "base (2)" ... and at last
// one made unique by the clock.
std::string candidate(const std::string& first, const std::string& base, uint64_t i) {
  if (i == 1) return first;
  if (i <= kLastNumber) return numbered_name(base, i);
  return numbered_name(base, now_millis());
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

std::string part_name_for(const std::string& final_name) {
  const std::string suffix = xfer::kPartSuffix;
  if (final_name.size() + suffix.size() <= kMaxNameBytes) return final_name + suffix;
  // FNV-1a keeps two long names that share their start apart.
  uint32_t h = 2166136261u;
  for (unsigned char c : final_name) h = (h ^ c) * 16777619u;
  char tag[10];
  std::snprintf(tag, sizeof tag, "~%08x", h);
  return utf8_prefix(final_name, kMaxNameBytes - suffix.size() - 9) + tag + suffix;
}

PartFile::PartFile(PartFile&& o) noexcept { *this = std::move(o); }

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    discard();
    dir_fd_ = std::exchange(o.dir_fd_, -1);
    fd_ = std::exchange(o.fd_, -1);
    folder_ = std::move(o.folder_);
    final_name_ = std::move(o.final_name_);
    base_name_ = std::move(o.base_name_);
    part_name_ = std::move(o.part_name_);
    part_exists_ = std::exchange(o.part_exists_, false);
    made_in_ = std::move(o.made_in_);
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

Result<PartFile> PartFile::create(const std::filesystem::path& root, const std::vector<std::string>& folders,
                                  const std::string& first, const std::string& base) {
  // Refused now rather than at the rename, after all of its bytes came.
  if (first.size() > kMaxNameBytes) return os_error(ENAMETOOLONG);
  PartFile f;
  if (auto st = make_dirs(root, &f.made_in_); !st) return st.take_error();
  f.dir_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.dir_fd_ < 0) return os_error(errno);
  f.folder_ = root;
  for (const auto& name : folders) {
    bool made = false;
    auto sub = open_subdir(f.dir_fd_, name, made);
    if (!sub) return sub.take_error();
    if (made) f.made_in_.push_back(f.folder_);
    ::close(std::exchange(f.dir_fd_, *sub));
    f.folder_ /= name;
  }
  for (uint64_t i = 1;; ++i) {
    std::string name = candidate(first, base, i);
    if (i > 1 && name == first) continue;
    if (taken(f.dir_fd_, name) && i <= kLastNumber) continue;
    std::string part = part_name_for(name);
    int fd = ::openat(f.dir_fd_, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A stale part file or something planted there: never reuse it.
      if (errno == EEXIST && i <= kLastNumber) continue;
      return os_error(errno);
    }
    f.fd_ = fd;
    f.final_name_ = std::move(name);
    f.base_name_ = base;
    f.part_name_ = std::move(part);
    f.part_exists_ = true;
    break;
  }
  return f;
}

Status PartFile::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return os_error(errno);
  return {};
}

Result<std::string> PartFile::commit() {
  for (uint64_t i = 1;; ++i) {
    std::string name = candidate(final_name_, base_name_, i);
    if (i > 1 && name == final_name_) continue;
    int err = rename_noreplace(dir_fd_, part_name_, name);
    if (err == 0) {
      part_exists_ = false;
      final_name_ = name;
      return name;
    }
    if (err != EEXIST || i > kLastNumber) return os_error(err);
  }
}

void PartFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (part_exists_ && dir_fd_ >= 0) ::unlinkat(dir_fd_, part_name_.c_str(), 0);
  part_exists_ = false;
  reset();
}

void PartFile::reset() {
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
}

}  // namespace tamsorin
