#pragma once
// Received files that arrived whole, made durable together. A flush per file
// and per folder cost more than the bytes of small files; a group costs one
// flush of the data (the file's own when it is alone, else one of its whole
// file system), the renames to the final names, and one flush of each folder
// that got a new name or a new folder. Only then is a file reported stored.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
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
  // How a folder is flushed; replaceable to see a flush fail.
  using FlushFolder = Status (*)(int dir_fd);
  static Status flush_folder(int dir_fd);

  explicit CommitGroup(FlushFolder flush = &CommitGroup::flush_folder) : flush_(flush) {}

  // A file whose bytes are all written; an error when it cannot be closed
  // (the file is then deleted).
  Status add(Entry e);
  bool empty() const { return entries_.empty(); }
  // The window of the oldest waiting file has passed, or the group is full.
  bool due() const;
  // Time left in that window (zero or less when due).
  MonoClock::duration left() const;
  // Makes every waiting file durable under its final name, or deletes it;
  // the group is empty afterwards.
  std::vector<Outcome> commit();

 private:
  FlushFolder flush_;
  std::vector<Entry> entries_;
  MonoTime opened_{};
};

}  // namespace tamsorin
