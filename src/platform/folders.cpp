#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tamsorin {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> app_data_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> downloads_dir() {
  auto home = home_dir();
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && *d == '/') return fs::path(d);
  if (!home) return std::nullopt;
  // user-dirs.dirs holds lines like XDG_DOWNLOAD_DIR="$HOME/Downloads".
  fs::path cfg = app_data_dir().value_or(*home / ".config");
  std::ifstream in(cfg / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home->string() + v.substr(5);
    if (!v.empty() && v[0] == '/' && fs::path(v) != *home) return fs::path(v);
  }
  return *home / "Downloads";
}

namespace {

// A real folder (not a link) of ours that no one else may enter.
bool private_folder(const fs::path& dir) {
  struct stat st{};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0700;
}

}  // namespace

fs::path choose_user_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  fs::path base = (t && *t == '/') ? fs::path(t) : fs::path("/tmp");
  fs::path dir = base / ("Tamsorin-" + std::to_string(getuid()));
  mkdir(dir.c_str(), 0700);
  // Anyone may have made that name first, and what is in a folder that is not
  // private can have been planted: such a folder is never used or repaired.
  if (private_folder(dir)) return dir;
  std::string templ = (base / ("Tamsorin-" + std::to_string(getuid()) + "-XXXXXX")).string();
  if (mkdtemp(templ.data())) return fs::path(templ);
  // No private folder can be made at all: a place under a file, where nothing
  // can ever be created, so that every read and write there simply fails.
  return fs::path("/dev/null");
}

fs::path user_temp_dir() {
  // One folder for the whole run, so that the files made there find each other.
  static const fs::path dir = choose_user_temp_dir();
  return dir;
}

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<fs::path> program_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path();
}

}  // namespace tamsorin
