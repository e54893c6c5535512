/*
 * Finds loopback video devices by walking a sysfs class folder, picks one by its label, and tells
 * whether anything else has it open. The list is sorted by number, so among equal labels the
 * choice falls on the lowest. Openness has two separate sources: the device's highest V4L2
 * priority, meaningful once lower_priority has succeeded on the writer's handle, and a scan of the
 * fd links under a proc folder. No state is kept between calls.
 */
#include "loopback.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace softcam {

namespace {

// An empty string is refused, so a bare "video" does not count as a device.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// An unreadable or empty file gives an empty string. One read takes at most 255 bytes, and
// trailing spaces and carriage returns are dropped because choose_device compares the label
// exactly.
std::string read_first_line(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  std::string s(buf, size_t(n));
  auto end = s.find('\n');
  if (end != std::string::npos) s.resize(end);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::vector<LoopbackDevice> list_loopback_devices(const std::string& class_dir) {
  std::vector<LoopbackDevice> out;
  DIR* d = ::opendir(class_dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (std::strncmp(n, "video", 5) != 0 || !all_digits(n + 5)) continue;
    const std::string dir = class_dir + "/" + n;
    struct stat st;
    if (::stat((dir + "/max_openers").c_str(), &st) != 0) continue;
    out.push_back({std::atoi(n + 5), read_first_line(dir + "/name"), std::string("/dev/") + n});
  }
  ::closedir(d);
  // readdir promises no order; comparing numbers puts video2 before video10, which comparing names
  // would not.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

std::optional<LoopbackDevice> choose_device(const std::vector<LoopbackDevice>& devices, const std::string& label) {
  for (const auto& d : devices)
    if (d.name == label) return d;
  return std::nullopt;
}

bool other_process_holds(const std::string& proc_dir, const std::string& target, pid_t self) {
  DIR* procs = ::opendir(proc_dir.c_str());
  if (!procs) return false;
  bool found = false;
  char link[4096];
  while (!found) {
    dirent* p = ::readdir(procs);
    if (!p) break;
    if (!all_digits(p->d_name) || std::atoi(p->d_name) == self) continue;
    const std::string fd_dir = proc_dir + "/" + p->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // Ended, or another user's: nothing to see either way.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), link, sizeof link);
      // readlink adds no terminator, so the length has to match before the bytes are compared.
      if (n > 0 && size_t(n) == target.size() && std::memcmp(link, target.data(), size_t(n)) == 0) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

int xioctl(int fd, unsigned long req, void* arg) {
  int rc;
  do rc = ::ioctl(fd, req, arg);
  while (rc < 0 && errno == EINTR);
  return rc;
}

bool lower_priority(int fd) {
  uint32_t p = V4L2_PRIORITY_BACKGROUND;
  return xioctl(fd, VIDIOC_S_PRIORITY, &p) == 0;
}

std::optional<bool> other_handle_open(int fd) {
  // Every new handle starts at the default priority, above the writer's.
  uint32_t p = V4L2_PRIORITY_UNSET;
  if (xioctl(fd, VIDIOC_G_PRIORITY, &p) < 0) return std::nullopt;
  // With the writer alone the highest priority is BACKGROUND (1), which gives false; a newcomer at
  // the default INTERACTIVE (2) gives true.
  return p > V4L2_PRIORITY_BACKGROUND;
}

}  // namespace softcam
