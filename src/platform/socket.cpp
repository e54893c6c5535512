/*
 * Closes an owned TCP descriptor, reads back its bound port and opens IPv4 listeners.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace tamsorin {

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps a second close from hitting a descriptor number the kernel has reused.
  fd_ = -1;
}

Result<uint16_t> Socket::local_port() const {
  // Room for either address family; after binding port 0, the kernel's choice is learnt here.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Error(errno_text(errno));
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return Error("unknown address family");
}

Result<Socket> listen_tcp4(uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(errno_text(errno));
  // Owns the descriptor from here, so the error returns below close it, after errno has been read.
  Socket s(fd);
  int one = 1;
  // Must precede bind: lets a restarted program take the port while old connections sit in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error(errno_text(errno));
  if (::listen(fd, backlog) != 0) return Error(errno_text(errno));
  return s;
}

}  // namespace tamsorin
