#include "transfer/commit_group.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "platform/files.h"
#include "util/log.h"

namespace tamsorin {

Status CommitGroup::flush_folder(int dir_fd) {
  if (::fsync(dir_fd) != 0) return Error(errno_text(errno));
  return {};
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
  made_in_.insert(made_in_.end(), made_in.begin(), made_in.end());
}

void CommitGroup::submit() {
  if (entries_.empty()) return;
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  std::vector<std::filesystem::path> made_in = std::exchange(made_in_, {});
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
  if (done_.empty()) return {};
  // The thread signals only with outcomes, under this lock: the signal and
  // the list empty together.
  if (ready_fd_ >= 0) {
    uint64_t n;
    (void)!::read(ready_fd_, &n, sizeof n);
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
    std::vector<std::filesystem::path> made_in = std::move(job_made_in_);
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
    if (!out.empty()) {
      const uint64_t one = 1;
      (void)!::write(ready_fd_, &one, sizeof one);
    }
    cv_.notify_all();
  }
}

std::vector<CommitGroup::Outcome> CommitGroup::commit(std::vector<Entry> entries,
                                                      std::vector<std::filesystem::path> made_in) {
  std::vector<Outcome> out;
  if (entries.empty()) return out;

  Status data;
  if (entries.size() == 1) {
    data = entries[0].file.sync_data();
  } else if (::syncfs(entries[0].file.dir_fd()) != 0) {
    data = Error(errno_text(errno));
  }
  if (auto st = entries[0].file.close(); !st && data) data = std::move(st);

  std::set<std::string> flushed;
  for (auto& e : entries) {
    Outcome o{e.batch, e.id, e.top_level, Error("")};
    // Also for a file that fails here: a later file in the same new folder
    // does not make that folder again.
    made_in.insert(made_in.end(), e.file.made_in().begin(), e.file.made_in().end());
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
    // The new name lasts once its folder is flushed. A flush that fails
    // after the rename leaves a stored file: it is logged, not failed.
    if (flushed.insert(e.file.folder().string()).second)
      if (auto st = flush_(e.file.dir_fd()); !st)
        log::server().warn("flushing folder {}: {}", e.file.folder().string(), st.error().message());
    out.push_back(std::move(o));
  }
  // Folders made for these files are entries of their parents.
  for (const auto& dir : made_in) {
    if (!flushed.insert(dir.string()).second) continue;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Status st = fd < 0 ? Status(Error(errno_text(errno))) : flush_(fd);
    if (fd >= 0) ::close(fd);
    if (!st) log::server().warn("flushing folder {}: {}", dir.string(), st.error().message());
  }
  return out;
}

}  // namespace tamsorin
