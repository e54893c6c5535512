#include "transfer/receive_folder.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>

#include "lib/app_state.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "transfer/transfer_texts.h"
#include "util/text.h"

namespace tamsorin {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLastNumber = 9999;

// Windows keeps these names for devices, even with an extension added.
constexpr std::array<const char*, 22> kReservedNames = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                        "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                        "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool forbidden_ascii(unsigned char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// Nothing at all at `p`, not even a dangling link.
bool is_free(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0;
}

}  // namespace

fs::path receive_dir_from_setting(const std::string& receive_dir) {
  // A setting of nothing but white space counts as unset; any other is used as it stands,
  // untrimmed.
  if (!trim_unicode(receive_dir).empty()) return fs::path(receive_dir);
  fs::path base;
  if (auto d = downloads_dir())
    base = *d;
  else
    base = user_temp_dir();
  return base / xfer::kReceiveSubfolder;
}

fs::path resolve_receive_dir(AppState& state) {
  std::string dir = state.settings.lock()->receive_dir;
  return receive_dir_from_setting(dir);
}

std::vector<std::string> safe_relative_parts(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the end so that the last piece is closed without a separator after it.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    // "a//../b" gives "a" and "b": ".." is dropped, not resolved. A piece like "..." passes here
    // and becomes "_" in sanitize_file_name.
    if (piece.empty() || piece == "." || piece == "..") continue;
    parts.push_back(sanitize_file_name(piece));
  }
  return parts;
}

void replace_forbidden_chars(std::string_view name, std::string& out) {
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out += forbidden_ascii(b) ? '_' : static_cast<char>(b);
      ++i;
      continue;
    }
    size_t n = utf8_at(name, i).length;
    if (n == 0) {  // not text: never let a stray byte through
      out += '_';
      ++i;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c1)
      out += '_';
    else
      out.append(name.substr(i, n));
    i += n;
  }
}

std::string sanitize_file_name(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  replace_forbidden_chars(name, s);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.empty()) return "_";
  // Only the part before the first dot is compared, in upper case: "con.tar.gz" gives "CON" and
  // becomes "_con.tar.gz".
  std::string head = s.substr(0, s.find('.'));
  for (auto& c : head)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* r : kReservedNames)
    if (head == r) return "_" + s;
  return s;
}

std::string utf8_prefix(const std::string& s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte left out; if it continues a character, the cut moves back. With "aé" (3
  // bytes) and a limit of 2, it falls to 1 and leaves "a".
  size_t n = max_bytes;
  // Never cut a character in two.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string numbered_name(const std::string& name, uint64_t i) {
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  // The last dot starts the extension: "a.tar.gz" becomes "a.tar (2).gz". A leading dot does not
  // count, so ".profile" becomes ".profile (2)".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  const std::string number = " (" + std::to_string(i) + ")";
  // A name that already fills what a folder entry can hold gives up the end
  // of its stem for the number, so that its variants can be created too.
  if (stem.size() + number.size() + ext.size() > kMaxNameBytes && kMaxNameBytes > number.size() + ext.size())
    stem = utf8_prefix(stem, kMaxNameBytes - number.size() - ext.size());
  return stem + number + ext;
}

fs::path unique_path(const fs::path& path) {
  if (is_free(path)) return path;
  const std::string name = path.filename().string();
  const fs::path parent = path.parent_path();
  // Counting starts at 2 because the plain name is the first. After 9999 the clock's milliseconds
  // become the number, and that name is returned without a check. Nothing is created here, so a
  // free name is not reserved for the caller.
  for (uint64_t i = 2; i <= kLastNumber; ++i) {
    fs::path candidate = parent / numbered_name(name, i);
    if (is_free(candidate)) return candidate;
  }
  return parent / numbered_name(name, now_millis());
}

}  // namespace tamsorin
