#pragma once
// Received files that arrived whole, made durable together. A flush per file
// and per folder cost more than the bytes of small files; a group costs one
// flush of the data (the file's own when it is alone, else one of its whole
// file system), the renames to the final names, and one flush of each folder
// that got a new name or a new folder. Only then is a file reported stored.
//
// The flushing runs on a thread of its own ("xfer-commit") while the next
// files arrive; one group at a time is on its way, the next one gathers
// meanwhile. Without that thread (it could not be started) the same work is
// done by the caller, at the same points.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "transfer/part_file.h"
#include "util/result.h"

namespace tamsorin {

class CommitGroup {
 public:
  // A file is reported at most this long after it arrived (plus the flush).
  static constexpr auto kWindow = std::chrono::milliseconds(30);
  // Each waiting file holds its folder open: this bounds the descriptors.
  static constexpr size_t kMaxFiles = 256;
  // Folders made for files that were not stored, kept for the next flush;
  // at this many they are flushed at once (headers that never end a file
  // cannot grow them).
  static constexpr size_t kMaxFolders = 256;

  struct Entry {
    std::string batch;
    std::string id;
    bool top_level = false;  // the file itself is what the item's path names
    PartFile file;
  };
  struct Outcome {
    std::string batch;
    std::string id;
    bool top_level = false;
    Result<std::filesystem::path> stored;  // the final path, or why not
  };
  // How the data and the folders reach the disk; replaceable to watch the
  // order of the steps or to see a flush fail. `data` gets one file, or with
  // `whole` any file of the file system that all of the group is on.
  struct Disk {
    Status (*data)(int fd, bool whole);
    Status (*folder)(int dir_fd);
  };
  static Status flush_data(int fd, bool whole);
  static Status flush_folder(int dir_fd);
  // What groups made without a disk of their own use (the receive loop's),
  // as it is when they flush.
  static Disk default_disk();
  static void set_default_disk(Disk disk);

  CommitGroup() = default;
  explicit CommitGroup(Disk disk) : disk_(disk) {}
  ~CommitGroup();
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  // Starts the flushing thread; on an error the caller does the flushing.
  Status start_thread();

  // A file whose bytes are all written; an error when it cannot be closed
  // (the file is then deleted).
  Status add(Entry e);
  // Whether files are gathering, and whether a group is on its way (or
  // folders alone).
  bool gathering() const { return !entries_.empty(); }
  bool in_flight() const;
  // The window of the oldest gathering file has passed, or the group is full.
  bool due() const;
  // Time left in that window (zero or less when due).
  MonoClock::duration left() const;
  // Folders made for a file that is not stored: flushed with the next group,
  // whose files may lie in them without making them again, or on their own
  // once kMaxFolders of them wait.
  void add_made_folders(const std::vector<std::filesystem::path>& made_in);
  // How many such folders wait.
  size_t folders_waiting() const { return made_in_.size(); }
  // Sends the gathering files and the waiting folders on their way (after
  // the group before them).
  void submit();
  // The groups that are through, without waiting.
  std::vector<Outcome> take_done();
  // Everything gathered and on its way, through; waits for it.
  std::vector<Outcome> finish_all();
  // Readable while outcomes wait to be taken (-1 without the thread).
  int ready_fd() const { return ready_fd_; }

 private:
  using Folders = std::set<std::filesystem::path>;
  std::vector<Outcome> commit(std::vector<Entry> entries, Folders made_in);
  void run();

  std::optional<Disk> disk_;
  std::vector<Entry> entries_;
  Folders made_in_;  // of files not stored
  MonoTime opened_{};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<Entry>> job_;  // the group on its way
  Folders job_made_in_;
  std::vector<Outcome> done_;
  bool stop_ = false;
  bool signalled_ = false;  // ready_fd_ is readable
  int ready_fd_ = -1;
  std::thread thread_;
};

}  // namespace tamsorin
