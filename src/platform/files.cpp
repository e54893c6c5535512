#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/random.h"

namespace tamsorin {
namespace fs = std::filesystem;

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text it chose.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempDigits = 8;
}  // namespace

fs::path temp_file_for(const fs::path& path) {
  fs::path tmp = path;
  tmp += std::string(kTempMarker) + random_hex(kTempDigits);
  return tmp;
}

bool is_temp_file_for(std::string_view name, std::string_view file) {
  if (name.size() != file.size() + kTempMarker.size() + kTempDigits || !name.starts_with(file) ||
      name.substr(file.size(), kTempMarker.size()) != kTempMarker)
    return false;
  return name.find_first_not_of("0123456789abcdef", file.size() + kTempMarker.size()) == std::string_view::npos;
}

Result<bool> rename_unless_taken(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  return Error(errno_text(errno));
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  const fs::path tmp = temp_file_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error(errno_text(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(errno_text(e));
    }
    off += static_cast<size_t>(n);
  }
  fchmod(fd, mode);
  if (auto st = sync_and_close(fd); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error(errno_text(e));
  }
  return {};
}

fs::path follow_links(const fs::path& path) {
  fs::path p = path;
  // As many hops as the system itself follows before it gives up on a loop.
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) break;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the link's own folder: /a/link pointing to b/c gives /a/b/c.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

FolderLock::FolderLock(const fs::path& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  // Blocks until the current holder lets go; a signal only restarts the wait.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status sync_and_close(int fd) {
  Status st;
  if (::fsync(fd) != 0) st = Error(errno_text(errno));
  if (::close(fd) != 0 && st) st = Error(errno_text(errno));
  return st;
}

Status make_dirs(const fs::path& path, std::vector<fs::path>* made_in) {
  if (!made_in) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Error(errno_text(ec.value()));
    return {};
  }
  // From the deepest folder that exists down, one at a time, so that the
  // parent of each new folder is known.
  std::vector<fs::path> missing;
  fs::path p = path;
  struct stat st;
  while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error(errno_text(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      made_in->push_back(it->parent_path());
    } else if (errno != EEXIST) {
      return Error(errno_text(errno));
    }
  }
  if (::stat(path.c_str(), &st) != 0) return Error(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return Error(errno_text(ENOTDIR));
  return {};
}

}  // namespace tamsorin
