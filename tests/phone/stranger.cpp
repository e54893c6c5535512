#include "phone/stranger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/packet.h"

namespace tamsorin::test {

namespace {

int open_from(const StrangerPlan& plan, const std::string& from, const std::vector<uint8_t>& start) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in pc{};
  pc.sin_family = AF_INET;
  pc.sin_port = htons(plan.port);
  inet_pton(AF_INET, plan.host.c_str(), &pc.sin_addr);
  if ((!from.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&pc), sizeof pc) != 0 ||
      (!start.empty() && ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) != ssize_t(start.size()))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void run_stranger(const StrangerPlan& plan) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  std::vector<uint8_t> start;
  if (plan.hello_bytes > 0) {
    start.assign(kHeaderSize + plan.hello_bytes - 1, ' ');
    start[0] = PacketKind::HELLO;
    start[1] = 0;
    for (int i = 0; i < 4; ++i) start[2 + i] = uint8_t(plan.hello_bytes >> (24 - 8 * i));
    std::fill(start.begin() + 6, start.begin() + kHeaderSize, 0);
    start[kHeaderSize] = '[';
  }
  if (plan.churn) {
    for (bool told = false;; told = true) {
      for (const auto& from : plan.from) {
        int fd = open_from(plan, from, {});
        if (fd >= 0) ::close(fd);
      }
      if (!told) {
        std::puts("CHURNING");
        std::fflush(stdout);
      }
    }
  }
  struct Held {
    int fd;
    size_t from;
  };
  std::vector<Held> held;
  for (size_t f = 0; f < plan.from.size(); ++f)
    for (int i = 0; i < plan.hold; ++i) held.push_back({open_from(plan, plan.from[f], start), f});
  size_t open = 0;
  for (auto& h : held) open += h.fd >= 0;
  std::printf("HOLDING %zu\n", open);
  std::fflush(stdout);
  std::vector<pollfd> fds(held.size());
  auto last_report = std::chrono::steady_clock::now();
  unsigned long reopened = 0;
  for (;;) {
    for (size_t i = 0; i < held.size(); ++i) fds[i] = {held[i].fd, POLLIN | POLLRDHUP, 0};
    ::poll(fds.data(), fds.size(), 200);
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (h.fd >= 0 && fds[i].revents == 0) continue;
      if (h.fd >= 0) {
        char buf[256];
        ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
        ::close(h.fd);
      }
      h.fd = open_from(plan, plan.from[h.from], start);
      reopened += h.fd >= 0;
    }
    if (std::chrono::steady_clock::now() - last_report >= std::chrono::seconds(1)) {
      last_report = std::chrono::steady_clock::now();
      if (reopened) std::printf("REOPENED %lu\n", reopened);
      std::fflush(stdout);
      reopened = 0;
    }
  }
}

}  // namespace tamsorin::test

namespace tamsorin::test {

std::vector<std::string> stranger_argv(const std::string& testphone, const StrangerPlan& plan) {
  std::vector<std::string> argv = {testphone, plan.host, std::to_string(plan.port)};
  std::string from;
  for (const auto& f : plan.from) from += (from.empty() ? "" : ",") + f;
  if (!from.empty()) argv.insert(argv.end(), {"--from", from});
  if (plan.churn)
    argv.push_back("--churn");
  else
    argv.insert(argv.end(), {"--hold", std::to_string(plan.hold)});
  if (plan.hello_bytes) argv.insert(argv.end(), {"--hello-bytes", std::to_string(plan.hello_bytes)});
  return argv;
}

}  // namespace tamsorin::test
