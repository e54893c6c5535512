#include "transfer/commit_group.h"

#include <fcntl.h>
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

bool CommitGroup::due() const {
  return !entries_.empty() && (entries_.size() >= kMaxFiles || left() <= MonoClock::duration::zero());
}

MonoClock::duration CommitGroup::left() const { return opened_ + kWindow - mono_now(); }

std::vector<CommitGroup::Outcome> CommitGroup::commit() {
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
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
  std::vector<std::filesystem::path> made_in;
  for (auto& e : entries) {
    Outcome o{e.batch, e.id, e.top_level, Error("")};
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
    made_in.insert(made_in.end(), e.file.made_in().begin(), e.file.made_in().end());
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
