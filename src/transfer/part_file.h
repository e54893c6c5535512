#pragma once
// A file arriving from the phone, written inside the receive folder without
// ever following a link: every folder below the receive folder is opened with
// O_NOFOLLOW, the part file is created new, and the final rename never
// replaces a file that appeared meanwhile.
#include <cstdint>
#include <filesystem>
#include <span>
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
  // and creates "{name}.tamsorin-part" there for the first free `name`:
  // `file_name`, else "file_name (2)" and so on.
  static Result<PartFile> create(const std::filesystem::path& root, const std::vector<std::string>& folders,
                                 const std::string& file_name, size_t buffer_size);

  Status append(std::span<const uint8_t> bytes);
  // Writes out the buffer and closes the file.
  Status close();
  // Moves the part file to its final name, or the next free one when that
  // was taken meanwhile; returns the name used.
  Result<std::string> commit();
  // Closes (buffer written out, errors ignored) and deletes the part file.
  void discard();

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& final_name() const { return final_name_; }

 private:
  Status write_out();
  Status write_bytes(const uint8_t* data, size_t len);
  void reset();

  int dir_fd_ = -1;
  int fd_ = -1;
  std::filesystem::path folder_;
  std::string final_name_;
  std::string part_name_;
  std::vector<uint8_t> buf_;
  size_t buf_cap_ = 0;
  bool part_exists_ = false;
};

}  // namespace tamsorin
