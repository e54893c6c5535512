#include <spawn.h>
#include <sys/utsname.h>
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
// The script's own name ($0) in the messages of the shell.
constexpr const char* kScriptName = "tamsorin-camera-setup";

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

// True when a line of the module list names the module (any compression).
bool lists_module(const fs::path& list) {
  std::ifstream in(list);
  const std::string file = std::string(kModule) + ".ko";
  for (std::string line; std::getline(in, line);) {
    std::string path = line.substr(0, line.find(':'));
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.compare(0, file.size(), file) == 0 && (base.size() == file.size() || base[file.size()] == '.'))
      return true;
  }
  return false;
}

}  // namespace

// Loading the module with our label where it is not loaded yet; adding our
// device where another program loaded it (only drivers with a control device
// can); and the boot entries, written whole each time, so that registering
// twice leaves the same files.
const char* const kRegistrationScript = R"(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
label=$1
if [ ! -d /sys/module/v4l2loopback ]; then
  modprobe v4l2loopback exclusive_caps=1 "card_label=$label"
elif ! grep -qsxF "$label" /sys/class/video4linux/video*/name; then
  [ -e /dev/v4l2loopback ] || exit 3
  v4l2loopback-ctl add -n "$label" -x 1 >/dev/null
fi
mkdir -p /etc/modules-load.d /etc/modprobe.d
printf '%s
' v4l2loopback >/etc/modules-load.d/tamsorin.conf
printf 'options v4l2loopback exclusive_caps=1 card_label="%s"
' "$label" >/etc/modprobe.d/tamsorin.conf
)";

fs::path kernel_modules_dir() {
  utsname u;
  if (::uname(&u) != 0) return "/lib/modules";
  return fs::path("/lib/modules") / u.release;
}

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

bool vcam_registered(const VcamSystem& sys) { return labelled_camera_exists(sys.video4linux); }

bool labelled_camera_exists(const fs::path& video4linux) {
  std::error_code ec;
  for (fs::directory_iterator it(video4linux, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dev = it->path();
    // Only loopback devices carry the driver's own max_openers attribute.
    if (!fs::exists(dev / "max_openers", ec)) continue;
    if (first_line(dev / "name") == kCameraName) return true;
  }
  return false;
}

bool loopback_module_available(const VcamSystem& sys) {
  std::error_code ec;
  if (fs::is_directory(sys.sys_module / kModule, ec)) return true;
  return lists_module(sys.modules / "modules.dep") || lists_module(sys.modules / "modules.builtin");
}

std::vector<std::string> registration_command() {
  return {first_existing({"/usr/bin/pkexec", "/bin/pkexec"}, "pkexec"),
          "/bin/sh",
          "-c",
          kRegistrationScript,
          kScriptName,
          kCameraName};
}

Result<std::string> register_vcam() { return register_vcam(VcamSystem{}); }

Result<std::string> register_vcam(const VcamSystem& sys) {
  if (!sys.find_library()) return Error(kLibraryNotFound);
  // Without the module no password would help; say what to install instead.
  if (!loopback_module_available(sys)) return Error(kModuleMissing);
  // Two prompts for the same module at once help nobody; the second waits.
  static std::mutex one_at_a_time;
  std::lock_guard lk(one_at_a_time);
  auto code = sys.run(registration_command());
  if (!code) return Error(kRegistrationStartFailed, code.take_error());
  if (*code == 0 && vcam_registered(sys)) return std::string(kVcamRegistered);
  if (*code == kExitCannotAdd) return Error(kModuleCannotAdd);
  return Error(kRegistrationFailed);
}

VcamStatus vcam_status(bool library_found, bool registered, bool module_available) {
  if (!library_found) return {false, "Virtual camera files are missing. Please reinstall Tamsorin.", "none"};
  if (registered) return {true, "Tamsorin Virtual Camera (V4L2)", "none"};
  if (!module_available) return {false, kModuleMissing, "linux_module"};
  return {false, "Tamsorin Virtual Camera is not registered yet.", "win_register"};
}

VcamStatus vcam_status() {
  const VcamSystem sys;
  const bool registered = vcam_registered(sys);
  return vcam_status(find_softcam_dll().has_value(), registered, registered || loopback_module_available(sys));
}

}  // namespace tamsorin
