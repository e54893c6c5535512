#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <thread>

#include "lib/app_state.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/peer_owner.h"
#include "server/packet.h"
#include "server/pairing.h"
#include "server/records.h"
#include "server/session.h"
#include "server/threads.h"
#include "transfer/transfer_api.h"
#include "util/console_text.h"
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

// Parsing a HELLO costs many times its size; a few at a time keep a flood of
// large ones from adding up.
std::counting_semaphore<4> g_hello_parsers{4};

void connection_thread(std::shared_ptr<AppState> state, Socket socket, HelloGate::Slot slot) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::string who;
  if (getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) who = peer_text(peer);
  auto result = handle_connection(std::move(state), std::move(socket), std::move(slot));
  // The error may quote what the phone sent.
  if (!result) log::server().info("connection {} ended: {}", who, escape_controls(result.error().message()));
}

void accept_loop(Socket listener, std::shared_ptr<AppState> state) {
  auto gate = std::make_shared<HelloGate>();
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    auto conn = std::make_shared<Socket>(fd);
    auto slot = gate->enter(ip_text(peer));
    if (!slot) {
      // Our own user's phone on USB comes through loopback and must get in
      // whatever strangers on the network do.
      if (!is_loopback(peer) || !peer_is_own_user(fd)) continue;  // `conn` closes it
      slot.emplace();
    }
    auto held = std::make_shared<HelloGate::Slot>(std::move(*slot));
    auto started = spawn_detached(
        "session", [state, conn, held] { connection_thread(state, std::move(*conn), std::move(*held)); });
    // A thread that could not start leaves its socket to `conn`, which closes it.
    (void)started;
  }
}

Status wait_readable(int fd, MonoTime deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - mono_now());
    if (left.count() <= 0) return Error(errno_text(EAGAIN));
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc > 0) return {};
    if (rc == 0) return Error(errno_text(EAGAIN));
    if (errno != EINTR) return Error(errno_text(errno));
  }
}

// Exactly `len` bytes into `dst`, all before `deadline`.
Status read_exact(int fd, uint8_t* dst, size_t len, MonoTime deadline) {
  while (len > 0) {
    if (auto s = wait_readable(fd, deadline); !s) return s;
    ssize_t n = ::recv(fd, dst, len, 0);
    if (n == 0) return Error(kUnexpectedEnd);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(errno_text(errno));
    }
    dst += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// The first packet, read straight from the accepted socket and no further
// than its end, so that the buffered reader made after it starts at the next
// packet; its buffer grows only with the bytes that arrive.
Result<Packet> read_first_packet(int fd, MonoTime deadline) {
  uint8_t h[kHeaderSize];
  if (auto s = read_exact(fd, h, kHeaderSize, deadline); !s) return s.take_error();
  Packet p;
  p.kind = h[0];
  p.flags = h[1];
  uint32_t len = 0;
  for (int i = 2; i < 6; ++i) len = (len << 8) | h[i];
  for (int i = 6; i < 14; ++i) p.timestamp_us = (p.timestamp_us << 8) | h[i];
  if (len > kMaxHelloPayload) return Error(kPacketTooLarge);
  constexpr size_t kStep = 16 * 1024;
  size_t got = 0;
  while (got < len) {
    const size_t step = std::min<size_t>(len - got, std::max(kStep, got));
    p.payload.resize(got + step);
    if (auto s = read_exact(fd, p.payload.data() + got, step, deadline); !s) return s.take_error();
    got += step;
  }
  return p;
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

void HelloGate::Slot::release() {
  if (gate_) gate_->leave(address_);
  gate_.reset();
}

std::optional<HelloGate::Slot> HelloGate::enter(const std::string& address) {
  std::lock_guard lk(mu_);
  if (total_ >= total_limit_) return std::nullopt;
  size_t& mine = by_address_[address];
  if (mine >= per_address_limit_) return std::nullopt;
  ++mine;
  ++total_;
  Slot slot;
  slot.gate_ = shared_from_this();
  slot.address_ = address;
  return slot;
}

void HelloGate::leave(const std::string& address) {
  std::lock_guard lk(mu_);
  --total_;
  auto it = by_address_.find(address);
  if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

size_t HelloGate::waiting() const {
  std::lock_guard lk(mu_);
  return total_;
}

Status handle_connection(std::shared_ptr<AppState> state, Socket socket, HelloGate::Slot slot) {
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

  // The whole HELLO within the time limit, not each receive: a peer that
  // trickles a byte at a time is cut off all the same. Until it is in, the
  // connection holds one descriptor and no buffers.
  auto first = read_first_packet(fd, mono_now() + kHelloTime);
  if (!first) return first.take_error();
  if (first->kind != PacketKind::HELLO) return Error(kExpectedHello);
  Result<Hello> hello = Error("");
  {
    g_hello_parsers.acquire();
    struct Leave {
      ~Leave() { g_hello_parsers.release(); }
    } leave;
    hello = read_hello(
        std::string_view(reinterpret_cast<const char*>(first->payload.data()), first->payload.size()));
  }
  first->payload = {};
  if (!hello) return hello.take_error();

  PacketWriter writer(fd);
  if (writer.fd() < 0) return Error(errno_text(errno));
  // Paired before anything else: a phone that is refused changes nothing,
  // not even whether a media session is running.
  if (auto s = check_pairing(*state, peer, *hello, writer); !s) return s;
  slot.release();
  PacketReader reader(fd);
  if (reader.fd() < 0) return Error(errno_text(errno));

  if (hello->purpose == kTransferPurpose) {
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
  Status result = run_session(state, std::move(socket), std::move(reader), std::move(writer), std::move(*hello), peer);
  end_session(*state);
  state->session_active.store(false);
  return result;
}

}  // namespace tamsorin
