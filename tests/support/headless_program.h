#pragma once
// The real program in its headless run, in a home of its own, with its PORT
// and PIN lines read.
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace tamsorin::test {

inline std::map<std::string, std::string> program_env(const std::string& home) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"TAMSORIN_LOG", "warn"},
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}};
}

struct HeadlessProgram {
  HeadlessProgram(const std::string& home, std::vector<std::string> argv) : child(std::move(argv), program_env(home)) {
    if (auto p = child.wait_for("PORT ")) port = static_cast<uint16_t>(std::stoi(p->substr(5)));
    if (auto p = child.wait_for("PIN ")) pin = p->substr(4);
  }
  ~HeadlessProgram() {
    child.kill();
    child.wait();
  }
  // A field of /proc/PID/status ("Threads", "VmRSS"), as a number.
  long status(const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  Child child;
  uint16_t port = 0;
  std::string pin;
};

}  // namespace tamsorin::test
