// Feeds arbitrary bytes to the packet reader through a real socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "server/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int big = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fds[0]);
  {
    tamsorin::PacketReader reader(fds[1]);
    // The first byte picks the limit, as the handshake and the session differ.
    const uint32_t limit = size > 0 && (data[0] & 1) ? 64 * 1024 : tamsorin::kMaxPayload;
    for (int i = 0; i < 1000; ++i) {
      auto p = reader.read_packet(limit);
      if (!p) break;
      if (p->payload.size() > limit) __builtin_trap();
    }
  }
  close(fds[1]);
  return 0;
}
