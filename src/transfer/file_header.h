#pragma once
// Reading the phone's FILE_HEADER: whatever the payload holds, every field
// gets a value (a missing or mistyped key takes its default).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tamsorin {

struct FileHeader {
  std::string id;
  std::string batch;
  uint64_t size = 0;
  std::string batch_name;
  uint64_t batch_files = 1;
  uint64_t batch_bytes = 0;
  std::string path;
};

FileHeader read_file_header(std::span<const uint8_t> payload);

// The "text" string of a TEXT payload, if it has one.
std::optional<std::string> read_text_message(std::span<const uint8_t> payload);

// The "batch" string of a BATCH_CANCEL payload; empty when missing.
std::string read_cancel_batch(std::span<const uint8_t> payload);

}  // namespace tamsorin
