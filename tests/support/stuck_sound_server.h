/*
 * Binds a Unix socket in a temporary folder and listens on it without calling accept, so a client
 * can connect but gets no reply. The constructor points PULSE_SERVER there even if the socket
 * could not be set up, so a test should check listening() first. The destructor restores the
 * variable.
 */
#pragma once
// A sound server that takes connections and never answers: a listening Unix
// socket that PULSE_SERVER points at while the object lives.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/process.h"

namespace tamsorin::test {

class StuckSoundServer {
 public:
  StuckSoundServer() {
    const std::string path = dir_.path() + "/stuck";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
    const char* old = std::getenv("PULSE_SERVER");
    // Keeps an unset variable apart from an empty one, so that the destructor can restore either
    // state.
    had_old_ = old != nullptr;
    if (old) old_ = old;
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  }
  ~StuckSoundServer() {
    if (had_old_)
      setenv("PULSE_SERVER", old_.c_str(), 1);
    else
      unsetenv("PULSE_SERVER");
    if (fd_ >= 0) close(fd_);
  }
  StuckSoundServer(const StuckSoundServer&) = delete;
  StuckSoundServer& operator=(const StuckSoundServer&) = delete;

  bool listening() const { return listening_; }

 private:
  TempDir dir_;
  int fd_ = -1;
  bool listening_ = false;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace tamsorin::test
