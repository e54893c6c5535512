#pragma once
// Small file helpers.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tamsorin {

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file whole or not at all: a temporary file beside it, written,
// flushed to disk, given `mode`, then renamed over the old one.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Creates the folder and its missing parents.
Status make_dirs(const std::filesystem::path& path);

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace tamsorin
