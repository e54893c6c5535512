#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/app_state.h"
#include "platform/files.h"
#include "server/packet.h"
#include "server/pairing.h"
#include "server/records.h"
#include "server/session.h"
#include "server/threads.h"
#include "transfer/transfer_api.h"
#include "util/log.h"

namespace tamsorin {

namespace {

constexpr int kReceiveBuffer = 4 * 1024 * 1024;
constexpr int kSendBuffer = 1024 * 1024;
constexpr int kBacklog = 128;
constexpr int kExtraPorts = 3;
// A failing accept (no descriptors left, say) is retried after this pause
// instead of spinning on the same error.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

Status set_int(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return Error(errno_text(errno));
  return {};
}

void connection_thread(std::shared_ptr<AppState> state, Socket socket) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::string who;
  if (getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) who = peer_text(peer);
  auto result = handle_connection(std::move(state), std::move(socket));
  if (!result) log::server().info("connection {} ended: {}", who, result.error().message());
}

void accept_loop(Socket listener, std::shared_ptr<AppState> state) {
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    auto conn = std::make_shared<Socket>(fd);
    auto started = spawn_detached("session", [state, conn] { connection_thread(state, std::move(*conn)); });
    // A thread that could not start leaves its socket to `conn`, which closes it.
    (void)started;
  }
}

}  // namespace

std::string peer_text(const sockaddr_storage& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return "";
    std::string out(buf);
    out.append(":").append(std::to_string(ntohs(a->sin_port)));
    return out;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return "";
    std::string out = "[";
    out.append(buf).append("]:").append(std::to_string(ntohs(a->sin6_port)));
    return out;
  }
  return "";
}

Result<Socket> bind_listener(uint16_t port) {
  Error last("no port tried");
  for (int i = 0; i <= kExtraPorts + 1; ++i) {
    const uint16_t candidate = i <= kExtraPorts ? static_cast<uint16_t>(port + i) : 0;
    auto s = listen_tcp4(candidate, kBacklog);
    if (s) return s;
    last = s.take_error();
  }
  return last;
}

void spawn_server(std::shared_ptr<AppState> state, Socket listener) {
  // A phone that hangs up must never end the program; every send also says
  // MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  auto l = std::make_shared<Socket>(std::move(listener));
  auto s = spawn_detached("server", [l, state] { accept_loop(std::move(*l), state); });
  if (!s) {
    std::fputs("spawn server\n", stderr);
    std::abort();
  }
}

Status handle_connection(std::shared_ptr<AppState> state, Socket socket) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return Error(errno_text(errno));
  const int fd = socket.fd();
  if (auto s = set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1); !s) return s;
  (void)set_int(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
  (void)set_int(fd, SOL_SOCKET, SO_SNDBUF, kSendBuffer);
  (void)set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kHelloTime).count(), 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error(errno_text(errno));

  PacketReader reader(fd);
  if (reader.fd() < 0) return Error(errno_text(errno));
  PacketWriter writer(fd);
  if (writer.fd() < 0) return Error(errno_text(errno));

  // The whole HELLO within the time limit, not each receive: a peer that
  // trickles a byte at a time is cut off all the same.
  reader.set_deadline(std::chrono::steady_clock::now() + kHelloTime);
  auto first = reader.read_packet(kMaxHelloPayload);
  if (!first) return first.take_error();
  reader.set_deadline(std::nullopt);
  if (first->kind != PacketKind::HELLO) return Error(kExpectedHello);
  auto hello =
      read_hello(std::string_view(reinterpret_cast<const char*>(first->payload.data()), first->payload.size()));
  if (!hello) return hello.take_error();

  if (hello->purpose == kTransferPurpose) {
    if (auto s = check_pairing(*state, peer, *hello, writer); !s) return s;
    std::string pc_name = state->settings.lock()->pc_name;
    nlohmann::json accept = {
        {"ok", true}, {"os", "linux"}, {"pc_id", state->pc_id}, {"pc_name", pc_name}, {"proto", 1}};
    if (auto s = writer.write_packet(json_packet(PacketKind::HELLO_REPLY, accept)); !s) return s;
    return serve_transfer_connection(state, std::move(socket), std::move(reader), std::move(writer));
  }

  if (state->session_active.exchange(true)) {
    nlohmann::json busy = {{"ok", false}, {"reason", "busy"}};
    return writer.write_packet(json_packet(PacketKind::HELLO_REPLY, busy));
  }
  bool admitted = false;
  Status result =
      run_session(state, std::move(socket), std::move(reader), std::move(writer), std::move(*hello), peer, admitted);
  if (admitted) end_session(*state);
  state->session_active.store(false);
  return result;
}

}  // namespace tamsorin
