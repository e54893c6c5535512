#pragma once
// The virtual camera library and its registration, as the core sees them.
// Registered means: a loopback video device labelled "Tamsorin Virtual
// Camera" exists; registering loads the loopback module with that label.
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

// The camera library beside the program, if any.
std::optional<std::filesystem::path> find_softcam_dll();

// Runs argv[0] with the arguments (an argument list, never a shell), waits for
// it and gives its exit code; an error when it cannot be started or waited for.
using ProcessRunner = std::function<Result<int>(const std::vector<std::string>& argv)>;
Result<int> run_process(const std::vector<std::string>& argv);

// What registration touches, replaceable by tests.
struct VcamSystem {
  std::function<std::optional<std::filesystem::path>()> find_library = find_softcam_dll;
  ProcessRunner run = run_process;
  std::filesystem::path video4linux = kVideo4LinuxDir;
};

// True when the system's virtual camera device exists.
bool vcam_registered();
bool vcam_registered(const VcamSystem& sys);

// The elevated command that creates the device.
std::vector<std::string> registration_command();

// Sets the virtual camera device up (asks for elevation); blocks until done.
// "Tamsorin Virtual Camera registered", or an error with the failure text.
// Registrations never overlap: a second one waits for the first.
Result<std::string> register_vcam();
Result<std::string> register_vcam(const VcamSystem& sys);

// The camera's availability as the state snapshot shows it; `fix` is "none"
// or "win_register" (offer the set-up button).
struct VcamStatus {
  bool ready = false;
  std::string detail;
  std::string fix;
};
VcamStatus vcam_status(bool library_found, bool registered);
VcamStatus vcam_status();

}  // namespace tamsorin
