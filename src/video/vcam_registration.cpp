#include <fcntl.h>
#include <spawn.h>
#include <spdlog/fmt/fmt.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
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
  command -v v4l2loopback-ctl >/dev/null || { echo "v4l2loopback-ctl: not found" >&2; exit 127; }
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

Result<ProcessExit> run_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error(errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return Error(errno_text(rc));
  }
  // Read to the end before waiting, so that a chatty program never blocks on
  // a full pipe; only the tail is kept, where the reason is.
  constexpr size_t kKeep = 64 * 1024;
  ProcessExit out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.err.append(buf, static_cast<size_t>(n));
    if (out.err.size() > 2 * kKeep) out.err.erase(0, out.err.size() - kKeep);
  }
  ::close(pipe_fds[0]);
  if (out.err.size() > kKeep) out.err.erase(0, out.err.size() - kKeep);
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return Error(errno_text(errno));
  }
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return out;
}

std::string registration_failure_text(const ProcessExit& exit) {
  const std::string& err = exit.err;
  auto says = [&](std::string_view what) { return err.find(what) != std::string::npos; };
  // pkexec: 126 when the prompt was dismissed, 127 when the password was
  // refused; both are the user's own cancel.
  if (exit.code == 126 || (exit.code == 127 && says("Not authorized"))) return kRegistrationFailed;
  if (exit.code == 127 && says("v4l2loopback-ctl")) return kControlToolMissing;
  // modprobe's texts for a module that the kernel's signature check refused
  // (EKEYREJECTED, ENOKEY).
  if (says("Key was rejected by service") || says("Required key not available")) return kModuleRejected;
  // Not in the running kernel's module tree (DKMS never built it for this
  // kernel), or built for another kernel.
  if (says("not found in directory") || says("Invalid module format") || says("Exec format error"))
    return kModuleNotBuilt;
  std::string last;
  size_t end = err.size();
  while (end > 0) {
    size_t begin = err.rfind('\n', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string line = err.substr(begin, end - begin);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!line.empty()) {
      last = std::move(line);
      break;
    }
    end = begin == 0 ? 0 : begin - 1;
  }
  if (last.empty()) return kRegistrationFailed;
  return fmt::format(fmt::runtime(kRegistrationFailedBecause), last);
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
  auto exit = sys.run(registration_command());
  if (!exit) return Error(kRegistrationStartFailed, exit.take_error());
  if (exit->code == 0 && vcam_registered(sys)) return std::string(kVcamRegistered);
  if (exit->code == kExitCannotAdd) return Error(kModuleCannotAdd);
  if (exit->code == 0) return Error(kRegistrationFailed);
  return Error(registration_failure_text(*exit));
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
