#pragma once
// Small file helpers the tests share.
#include <cstddef>
#include <filesystem>
#include <string>

namespace tamsorin::test {

// The whole file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// Writes the bytes as the whole file, creating its folders.
void write(const std::filesystem::path& p, const std::string& bytes);

// n bytes of a repeatable pseudo-random pattern, different for each seed.
std::string pattern(size_t n, unsigned seed);

}  // namespace tamsorin::test
