// Feeds arbitrary bytes to the FILE_HEADER reader and the path cleaner: no
// crash, and no part of a cleaned path can step out of the receive folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "transfer/file_header.h"
#include "transfer/receive_folder.h"

namespace {

void check_parts(const std::vector<std::string>& parts) {
  std::filesystem::path joined = "/receive";
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == "..") __builtin_trap();
    for (unsigned char c : p)
      if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) __builtin_trap();
    if (p.back() == '.' || p.back() == ' ') __builtin_trap();
    if (tamsorin::sanitize_file_name(p) != p) __builtin_trap();  // cleaning is idempotent
    joined /= p;
  }
  if (joined.lexically_normal().string().rfind("/receive", 0) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  tamsorin::FileHeader h = tamsorin::read_file_header(bytes);
  check_parts(tamsorin::safe_relative_parts(h.path));
  check_parts(tamsorin::safe_relative_parts(std::string(reinterpret_cast<const char*>(data), size)));
  (void)tamsorin::read_cancel_batch(bytes);
  (void)tamsorin::read_text_message(bytes);
  return 0;
}
