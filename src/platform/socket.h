#pragma once
// A TCP socket handle that closes itself.
#include <cstdint>
#include <string>
#include <utility>

#include "util/result.h"

namespace tamsorin {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void close();

  // The bound local port.
  Result<uint16_t> local_port() const;

 private:
  int fd_ = -1;
};

// Listens on every IPv4 address at `port` (0: any free port).
Result<Socket> listen_tcp4(uint16_t port, int backlog = 128);

}  // namespace tamsorin
