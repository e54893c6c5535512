#pragma once
// The virtual camera library and its registration, as the core sees them.
// Registered means: a loopback video device labelled "Tamsorin Virtual
// Camera" exists. Registering is one privileged step: it loads the loopback
// module with that label (or, when another program loaded the module, adds a
// device with our label) and leaves the entries that load it so at every boot.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tamsorin {

inline constexpr const char* kVcamRegistered = "Tamsorin Virtual Camera registered";
inline constexpr const char* kRegistrationFailed = "Registration was cancelled or failed.";
inline constexpr const char* kRegistrationStartFailed = "failed to start pkexec";
inline constexpr const char* kVideo4LinuxDir = "/sys/class/video4linux";
inline constexpr const char* kSysModuleDir = "/sys/module";
// The module is built for the running kernel, which takes that kernel's headers.
inline constexpr const char* kModuleMissing =
    "The v4l2loopback kernel module is not installed. Install it with: sudo apt install v4l2loopback-dkms "
    "linux-headers-$(uname -r)";
inline constexpr const char* kModuleNotBuilt =
    "The v4l2loopback kernel module is not built for the running kernel. Install it with: sudo apt install "
    "v4l2loopback-dkms linux-headers-$(uname -r)";
inline constexpr const char* kModuleRejected =
    "Secure Boot refused the v4l2loopback kernel module because its signing key is not enrolled. Enrol the DKMS "
    "key with: sudo mokutil --import /var/lib/dkms/mok.pub, restart the PC, choose \"Enroll MOK\" in the blue "
    "screen that follows, then register again.";
inline constexpr const char* kControlToolMissing =
    "The v4l2loopback-ctl tool is missing. Install it with: sudo apt install v4l2loopback-utils";
// Any other failure of the privileged step, with the last line it wrote.
inline constexpr const char* kRegistrationFailedBecause = "Registration failed: {}";
inline constexpr const char* kModuleCannotAdd =
    "Another program loaded the v4l2loopback module, and this version of it cannot add a camera. Close that "
    "program, unload the module (sudo modprobe -r v4l2loopback) and register again.";
// The fixed privileged step; the label comes as its one argument.
extern const char* const kRegistrationScript;
// The step's exit code for a module that another program loaded and that
// cannot add devices while it is loaded.
inline constexpr int kExitCannotAdd = 3;

// The camera library beside the program, if any.
std::optional<std::filesystem::path> find_softcam_dll();

// How a program ended: its exit code and what it wrote to standard error.
struct ProcessExit {
  int code = 0;
  std::string err;
};
// Runs argv[0] with the arguments (an argument list, never a shell), waits for
// it and gives its exit code and standard error (the last 64 KiB of it); an
// error when it cannot be started or waited for.
using ProcessRunner = std::function<Result<ProcessExit>(const std::vector<std::string>& argv)>;
Result<ProcessExit> run_process(const std::vector<std::string>& argv);
// The user's reason for a privileged step that ended with `exit` and left no
// camera behind.
std::string registration_failure_text(const ProcessExit& exit);

std::filesystem::path kernel_modules_dir();

// What registration touches, replaceable by tests.
struct VcamSystem {
  std::function<std::optional<std::filesystem::path>()> find_library = find_softcam_dll;
  ProcessRunner run = run_process;
  std::filesystem::path video4linux = kVideo4LinuxDir;
  std::filesystem::path sys_module = kSysModuleDir;
  // The running kernel's module tree, /lib/modules/<release>.
  std::filesystem::path modules = kernel_modules_dir();
};

// True when a loopback device labelled with our camera's name is listed under
// the video4linux class folder.
bool labelled_camera_exists(const std::filesystem::path& video4linux);

// True when the system's virtual camera device exists.
bool vcam_registered();
bool vcam_registered(const VcamSystem& sys);

// True when the loopback module is loaded or can be loaded.
bool loopback_module_available(const VcamSystem& sys);

// The elevated command that creates the device: pkexec, the fixed script
// through /bin/sh, and the label as its argument.
std::vector<std::string> registration_command();

// Sets the virtual camera device up (asks for elevation); blocks until done.
// "Tamsorin Virtual Camera registered", or an error with the failure text.
// Registrations never overlap: a second one waits for the first.
Result<std::string> register_vcam();
Result<std::string> register_vcam(const VcamSystem& sys);

// The camera's availability as the state snapshot shows it; `fix` is "none",
// "win_register" (offer the set-up button) or "linux_module" (the page names
// the package to install).
struct VcamStatus {
  bool ready = false;
  std::string detail;
  std::string fix;
};
VcamStatus vcam_status(bool library_found, bool registered, bool module_available = true);
VcamStatus vcam_status();

}  // namespace tamsorin
