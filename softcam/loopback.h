#pragma once
// Finding the loopback video device and telling whether someone reads it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace softcam {

inline constexpr const char* kCameraLabel = "Tamsorin Virtual Camera";

struct LoopbackDevice {
  int index = 0;     // N of /dev/videoN
  std::string name;  // the card label
  std::string node;  // "/dev/videoN"
};

// The loopback devices under a video4linux class folder (normally
// /sys/class/video4linux), by number. Other video devices are left out: only
// the loopback driver gives its devices a "max_openers" attribute.
std::vector<LoopbackDevice> list_loopback_devices(const std::string& class_dir);

// The device labelled `label`, or none: a loopback device under another label
// belongs to another program, and pictures written into it would go to that
// program's viewers.
std::optional<LoopbackDevice> choose_device(const std::vector<LoopbackDevice>& devices,
                                            const std::string& label = kCameraLabel);

// True when a process other than `self` has `target` open, from the fd links
// under a proc folder (normally /proc). Without privileges only this user's
// processes can be seen; a process whose descriptors cannot be read counts as
// holding it, since it may be another user's application reading the camera.
bool other_process_holds(const std::string& proc_dir, const std::string& target, pid_t self);

}  // namespace softcam
