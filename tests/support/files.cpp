/*
 * Reads and writes whole files in binary mode, so that line ends pass through unchanged, and
 * builds repeatable test data.
 */
#include "support/files.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace tamsorin::test {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The low bits of such a generator repeat soonest, so each byte comes from the top eight.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace tamsorin::test
