#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/files.h"
#include "video/vcam.h"
#include "video/virtual_camera.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tamsorin {

namespace {

constexpr const char* kModule = "v4l2loopback";
constexpr const char* kCardLabel = "card_label=Tamsorin Virtual Camera";

std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The elevated program is named by its full path where it can be found, so
// that nothing earlier on PATH is what gets the user's password.
std::string first_existing(std::initializer_list<const char*> paths, const char* fallback) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return fallback;
}

}  // namespace

Result<int> run_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return Error(errno_text(rc));
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return Error(errno_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool vcam_registered() { return vcam_registered(VcamSystem{}); }

bool vcam_registered(const VcamSystem& sys) {
  std::error_code ec;
  for (fs::directory_iterator it(sys.video4linux, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dev = it->path();
    // Only loopback devices carry the driver's own max_openers attribute.
    if (!fs::exists(dev / "max_openers", ec)) continue;
    if (first_line(dev / "name") == kCameraName) return true;
  }
  return false;
}

std::vector<std::string> registration_command() {
  return {first_existing({"/usr/bin/pkexec", "/bin/pkexec"}, "pkexec"),
          first_existing({"/usr/sbin/modprobe", "/sbin/modprobe"}, "modprobe"), kModule, "exclusive_caps=1",
          kCardLabel};
}

Result<std::string> register_vcam() { return register_vcam(VcamSystem{}); }

Result<std::string> register_vcam(const VcamSystem& sys) {
  if (!sys.find_library()) return Error(kLibraryNotFound);
  // Two prompts for the same module at once help nobody; the second waits.
  static std::mutex one_at_a_time;
  std::lock_guard lk(one_at_a_time);
  auto code = sys.run(registration_command());
  if (!code) return Error(kRegistrationStartFailed, code.take_error());
  if (*code == 0 && vcam_registered(sys)) return std::string(kVcamRegistered);
  return Error(kRegistrationFailed);
}

VcamStatus vcam_status(bool library_found, bool registered) {
  if (!library_found) return {false, "Virtual camera files are missing. Please reinstall Tamsorin.", "none"};
  if (registered) return {true, "Tamsorin Virtual Camera (V4L2)", "none"};
  return {false, "Tamsorin Virtual Camera is not registered yet.", "win_register"};
}

VcamStatus vcam_status() { return vcam_status(find_softcam_dll().has_value(), vcam_registered()); }

}  // namespace tamsorin
