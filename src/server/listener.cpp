#include "server/listener.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/app_state.h"
#include "util/log.h"

namespace tamsorin {

Result<Socket> bind_listener(uint16_t port) {
  Error last("no port tried");
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t p = uint32_t(port) + i;
    if (p > 0xFFFF) break;
    auto s = listen_tcp4(static_cast<uint16_t>(p));
    if (s) return s;
    last = s.take_error();
  }
  auto any = listen_tcp4(0);
  if (any) return any;
  return any.take_error();
}

void spawn_server(std::shared_ptr<AppState> state, Socket listener) {
  try {
    std::thread([state, l = std::move(listener)]() mutable {
      pthread_setname_np(pthread_self(), "server");
      for (;;) {
        int fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        else usleep(50000);
      }
    }).detach();
  } catch (const std::exception&) {
    std::fputs("spawn server\n", stderr);
    std::abort();
  }
}

}  // namespace tamsorin
