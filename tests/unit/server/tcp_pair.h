#pragma once
// Two ends of a real TCP connection on loopback, for tests of the framing and
// the session code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/socket.h"

namespace tamsorin::test {

inline std::pair<Socket, Socket> tcp_pair() {
  auto l = listen_tcp4(0, 4);
  EXPECT_TRUE(l.ok());
  uint16_t port = *l->local_port();
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(s, 0);
  return {Socket(s), Socket(c)};
}

inline void send_bytes(int fd, const void* data, size_t len) {
  ASSERT_EQ(::send(fd, data, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
}

}  // namespace tamsorin::test
