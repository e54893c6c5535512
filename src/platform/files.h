#pragma once
// Small file helpers.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tamsorin {

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file whole or not at all: a temporary file beside it, written,
// flushed to disk, given `mode`, then renamed over the old one.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// The temporary file write_file_atomic writes for `path`: its name, ".tmp-"
// and eight random lower-case hexadecimal digits, beside it.
std::filesystem::path temp_file_for(const std::filesystem::path& path);

// True when `name` is a file name that temp_file_for gives for a file named
// `file`.
bool is_temp_file_for(std::string_view name, std::string_view file);

// Renames `from` to `to` unless `to` exists: true when moved, false when the
// name is taken (nothing changes then).
Result<bool> rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to);

// The file a chain of symbolic links ends at; the path itself when it is no
// link. A link that leads nowhere gives the path it names.
std::filesystem::path follow_links(const std::filesystem::path& path);

// An exclusive lock on a folder, held by one holder of all processes at a
// time and let go when the holder ends, also when it is killed. A folder that
// cannot be opened gives a lock that holds nothing (held() is false).
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the folder and its missing parents. With `made_in`, the parent of
// every folder made here is appended to it: those are the folders whose new
// entries must be flushed before the new ones can be trusted to last.
Status make_dirs(const std::filesystem::path& path, std::vector<std::filesystem::path>* made_in = nullptr);

// Flushes the file to disk and closes it, also when the flush fails; the
// first error.
Status sync_and_close(int fd);

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace tamsorin
