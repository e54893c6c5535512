#include "transfer/commit_group.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "platform/files.h"
#include "util/log.h"

namespace tamsorin {

namespace {

std::atomic<decltype(CommitGroup::Disk::data)> g_default_data{&CommitGroup::flush_data};
std::atomic<decltype(CommitGroup::Disk::folder)> g_default_folder{&CommitGroup::flush_folder};

}  // namespace

Status CommitGroup::flush_data(int fd, bool whole) {
  if ((whole ? ::syncfs(fd) : ::fdatasync(fd)) != 0) return Error(errno_text(errno));
  return {};
}

Status CommitGroup::flush_folder(int dir_fd) {
  if (::fsync(dir_fd) != 0) return Error(errno_text(errno));
  return {};
}

CommitGroup::Disk CommitGroup::default_disk() { return Disk{g_default_data.load(), g_default_folder.load()}; }

void CommitGroup::set_default_disk(Disk disk) {
  g_default_data.store(disk.data);
  g_default_folder.store(disk.folder);
}

CommitGroup::~CommitGroup() {
  if (thread_.joinable()) {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

Status CommitGroup::start_thread() {
  if (thread_.joinable()) return {};
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error(errno_text(errno));
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "xfer-commit");
      run();
    });
  } catch (const std::exception& e) {
    ::close(fd);
    return Error(std::string("cannot start the commit thread: ") + e.what());
  }
  ready_fd_ = fd;
  return {};
}

Status CommitGroup::add(Entry e) {
  // The first file keeps its descriptor: alone, it is flushed by itself,
  // which does not wait for whatever else the file system holds.
  if (!entries_.empty()) {
    if (auto st = e.file.close(); !st) {
      e.file.discard();
      return st;
    }
  } else {
    opened_ = mono_now();
  }
  entries_.push_back(std::move(e));
  return {};
}

bool CommitGroup::in_flight() const {
  std::lock_guard lk(mu_);
  return job_.has_value();
}

bool CommitGroup::due() const {
  return !entries_.empty() && (entries_.size() >= kMaxFiles || left() <= MonoClock::duration::zero());
}

MonoClock::duration CommitGroup::left() const { return opened_ + kWindow - mono_now(); }

void CommitGroup::add_made_folders(const std::vector<std::filesystem::path>& made_in) {
  made_in_.insert(made_in.begin(), made_in.end());
  if (made_in_.size() >= kMaxFolders) submit();
}

void CommitGroup::submit() {
  if (entries_.empty() && made_in_.empty()) return;
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  Folders made_in = std::exchange(made_in_, {});
  if (!thread_.joinable()) {
    auto out = commit(std::move(entries), std::move(made_in));
    done_.insert(done_.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    return;
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !job_; });
  job_ = std::move(entries);
  job_made_in_ = std::move(made_in);
  lk.unlock();
  cv_.notify_all();
}

std::vector<CommitGroup::Outcome> CommitGroup::take_done() {
  std::lock_guard lk(mu_);
  // The thread signals each finished job under this lock (one of folders
  // alone too, so that a wait for it ends): signal and list empty together.
  if (signalled_) {
    uint64_t n;
    (void)!::read(ready_fd_, &n, sizeof n);
    signalled_ = false;
  }
  return std::exchange(done_, {});
}

std::vector<CommitGroup::Outcome> CommitGroup::finish_all() {
  submit();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !job_; });
  }
  return take_done();
}

void CommitGroup::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || job_; });
    if (!job_) return;  // stopping, nothing on its way
    std::vector<Entry> entries = std::move(*job_);
    Folders made_in = std::move(job_made_in_);
    lk.unlock();
    std::vector<Outcome> out;
    try {
      out = commit(std::move(entries), std::move(made_in));
    } catch (const std::exception& e) {
      // Files not reported stay as part files; the receive loop goes on.
      log::server().error("xfer-commit: {}", e.what());
    }
    lk.lock();
    done_.insert(done_.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    job_.reset();
    const uint64_t one = 1;
    (void)!::write(ready_fd_, &one, sizeof one);
    signalled_ = true;
    cv_.notify_all();
  }
}

std::vector<CommitGroup::Outcome> CommitGroup::commit(std::vector<Entry> entries, Folders made_in) {
  std::vector<Outcome> out;
  const Disk disk = disk_ ? *disk_ : default_disk();
  if (entries.empty()) {
    // Folders alone, as many as a phone's headers made: one flush of each
    // file system they are on costs less than one per folder.
    std::set<dev_t> flushed;
    for (const auto& dir : made_in) {
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      Status done = fd < 0 || ::fstat(fd, &st) != 0 ? Status(Error(errno_text(errno))) : Status();
      if (done && flushed.insert(st.st_dev).second) done = disk.data(fd, true);
      if (fd >= 0) ::close(fd);
      if (!done) log::server().warn("flushing folder {}: {}", dir.string(), done.error().message());
    }
    return out;
  }

  Status data =
      entries.size() == 1 ? disk.data(entries[0].file.fd(), false) : disk.data(entries[0].file.dir_fd(), true);
  if (auto st = entries[0].file.close(); !st && data) data = std::move(st);

  // Every new name first: a folder flushed before a rename in it would not
  // hold that name. The folders, each once: by path, with the descriptor a
  // file there holds open (-1: none, opened here).
  std::map<std::filesystem::path, int> folders;
  for (auto& e : entries) {
    Outcome o{e.batch, e.id, e.top_level, Error("")};
    // Also for a file that fails here: a later file in the same new folder
    // does not make that folder again.
    made_in.insert(e.file.made_in().begin(), e.file.made_in().end());
    if (!data) {
      e.file.discard();
      o.stored = data.error();
      out.push_back(std::move(o));
      continue;
    }
    auto name = e.file.commit();
    if (!name) {
      e.file.discard();
      o.stored = name.take_error();
      out.push_back(std::move(o));
      continue;
    }
    o.stored = e.file.folder() / *name;
    folders.emplace(e.file.folder(), e.file.dir_fd());
    out.push_back(std::move(o));
  }
  // Folders made for these files are entries of their parents.
  for (const auto& dir : made_in) folders.emplace(dir, -1);

  // The new names last once their folders are flushed. A flush that fails
  // after the rename leaves a stored file: it is logged, not failed.
  for (const auto& [dir, held] : folders) {
    int fd = held >= 0 ? held : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Status st = fd < 0 ? Status(Error(errno_text(errno))) : disk.folder(fd);
    if (held < 0 && fd >= 0) ::close(fd);
    if (!st) log::server().warn("flushing folder {}: {}", dir.string(), st.error().message());
  }
  return out;
}

}  // namespace tamsorin
