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
// processes can be seen; one whose descriptors cannot be read tells nothing
// (for an ordinary user that is every process of root's, readers or not).
bool other_process_holds(const std::string& proc_dir, const std::string& target, pid_t self);

// An ioctl, asked again when a signal interrupts it.
int xioctl(int fd, unsigned long req, void* arg);

// Puts the writer's handle `fd` below every other opener's priority, so that
// the device's highest priority tells whether any other handle is open. False
// where the driver keeps no priorities. While lowered, the writer's
// priority-checked requests (format, streaming) fail with EBUSY whenever
// another handle is open.
bool lower_priority(int fd);

// Whether a handle other than the lowered writer `fd` is open on its device,
// whoever opened it and whenever; none where the driver cannot say.
std::optional<bool> other_handle_open(int fd);

}  // namespace softcam
