#pragma once
// A file arriving from the phone, written inside the receive folder without
// ever following a link: every folder below the receive folder is opened with
// O_NOFOLLOW, the part file is created new, and the final rename never
// replaces a file that appeared meanwhile.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace tamsorin {

class PartFile {
 public:
  PartFile() = default;
  PartFile(PartFile&&) noexcept;
  PartFile& operator=(PartFile&&) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();  // an unfinished part file is deleted

  // Opens (creating when missing) `root`, then each of `folders` below it,
  // and creates the part file there for the first free final name: `first`,
  // else "{base} (2)", "{base} (3)" and so on, numbered from the name the
  // phone gave (`base`), never from a name that already carries a number.
  static Result<PartFile> create(const std::filesystem::path& root, const std::vector<std::string>& folders,
                                 const std::string& first, const std::string& base);

  // Where the data goes; the caller writes it.
  int fd() const { return fd_; }
  // Closes the file (the part file stays until commit or discard).
  Status close();
  // Moves the part file to its final name, or the next free one when that
  // was taken meanwhile; returns the name used. The name lasts once the
  // folder (dir_fd) is flushed, and the folders of made_in too.
  Result<std::string> commit();
  // Closes and deletes the part file.
  void discard();

  // The folder the file is in, open.
  int dir_fd() const { return dir_fd_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The folders that got a new folder for this file.
  const std::vector<std::filesystem::path>& made_in() const { return made_in_; }
  const std::string& final_name() const { return final_name_; }
  const std::string& part_name() const { return part_name_; }

 private:
  void reset();

  int dir_fd_ = -1;
  int fd_ = -1;
  std::filesystem::path folder_;
  std::string final_name_;
  std::string base_name_;
  std::string part_name_;
  bool part_exists_ = false;
  std::vector<std::filesystem::path> made_in_;
};

// The part file's name for a final name: "{name}.tamsorin-part", or, when
// that would be longer than a name can be, the name's start, a short hash of
// the whole name and the same suffix.
std::string part_name_for(const std::string& final_name);

}  // namespace tamsorin
