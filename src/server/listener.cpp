#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <semaphore>
#include <thread>

#include "lib/app_state.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/peer_owner.h"
#include "platform/ready_set.h"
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

// HELLOs handed to threads and not yet parsed: past this many the loop keeps
// complete HELLOs waiting (within their time limit), so that a flood of them
// cannot start a thread each.
constexpr int kMaxParsing = 16;
// At most this many connections accepted in one go, so that waiting ones are
// read in between.
constexpr int kAcceptBatch = 256;
// The loop wakes at least this often to tell the user about a flood.
constexpr auto kTick = std::chrono::seconds(1);
// HELLO payloads are read into a buffer that grows with what arrives.
constexpr size_t kHelloStep = 16 * 1024;

// The count of HELLOs being parsed, and the loop's wake-up when one is done.
struct Parsing {
  std::atomic<int> count{0};
  Bell bell;
  void done() {
    count.fetch_sub(1);
    bell.ring();
  }
};

constexpr const char* kForBounds = "closed to keep the bounds on waiting connections";

std::string peer_of(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "";
  return peer_text(peer);
}

bool is_auth_failure(const Error& e) { return e.message().rfind(auth_failed_error("").message(), 0) == 0; }

void connection_thread(std::shared_ptr<AppState> state, Socket socket, Packet first, std::shared_ptr<Parsing> parsing) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::string who;
  if (getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) who = peer_text(peer);
  Result<Hello> hello = Error("");
  {
    g_hello_parsers.acquire();
    struct Leave {
      Parsing& p;
      ~Leave() {
        g_hello_parsers.release();
        p.done();
      }
    } leave{*parsing};
    hello = read_hello(std::string_view(reinterpret_cast<const char*>(first.payload.data()), first.payload.size()));
  }
  first.payload = {};
  if (!hello) {
    // Counted for the log's summary: a flood of them must not fill the log.
    state->attack->ended_before_hello(ip_text(peer));
    log::server().debug("connection {} ended: {}", who, escape_controls(hello.error().message()));
    return;
  }
  auto result = handle_connection(state, std::move(socket), std::move(*hello));
  if (result) return;
  if (is_auth_failure(result.error())) {
    // The pairing check counted it for the log's summary.
    log::server().debug("connection {} ended: {}", who, result.error().message());
    return;
  }
  // The error may quote what the phone sent.
  log::server().info("connection {} ended: {}", who, escape_controls(result.error().message()));
}

// A connection whose HELLO is on its way.
struct Waiting {
  Socket socket;
  std::string address;
  MonoTime deadline;
  uint8_t header[kHeaderSize] = {};
  size_t header_got = 0;
  uint32_t length = 0;
  Packet packet;
  size_t got = 0;
};

// The thread "server": accepts connections and reads their HELLOs, all on one
// epoll set, and starts a connection's thread only once its HELLO is in.
class HelloLoop {
 public:
  HelloLoop(std::shared_ptr<AppState> state, Socket listener)
      : state_(std::move(state)), listener_(std::move(listener)), bounds_(total_bound()) {}

  void run() {
    auto set = ReadySet::create();
    auto bell = Bell::create();
    if (!set || !bell) {
      // Without them no phone could connect: a start-up fault, not a phone's.
      std::fprintf(stderr, "spawn server: %s\n", (!set ? set.error() : bell.error()).message().c_str());
      std::abort();
    }
    ready_ = std::move(*set);
    parsing_->bell = std::move(*bell);
    set_nonblocking(listener_.fd(), true);
    ready_.add(listener_.fd(), kListenerId);
    ready_.add(parsing_->bell.fd(), kBellId);
    for (;;) {
      for (uint64_t id : ready_.wait(timeout_ms())) {
        if (id == kListenerId)
          accept_some();
        else if (id == kBellId)
          parsing_->bell.quiet();
        else
          read_some(id);
      }
      const MonoTime now = mono_now();
      if (paused_ && now >= resume_at_) {
        paused_ = false;
        ready_.change(listener_.fd(), kListenerId, true);
      }
      while (!conns_.empty() && conns_.begin()->second.deadline <= now) end(conns_.begin()->first, nullptr, EAGAIN);
      dispatch();
      // The page re-reads the state on this event, and the console prints
      // the start and end of a stretch; both only queue it, so a console
      // nobody reads cannot stop this loop.
      if (now >= next_tick_) {
        next_tick_ = now + kTick;
        if (state_->attack->tick()) state_->emit(UiEvent{UiEvent::SettingsChanged{}});
      }
    }
  }

 private:
  static constexpr uint64_t kListenerId = 0, kBellId = 1;

  static size_t total_bound() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return waiting_total_for(1024);
    return waiting_total_for(r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : r.rlim_cur);
  }

  int timeout_ms() const {
    MonoTime until = next_tick_;
    if (!conns_.empty()) until = std::min(until, conns_.begin()->second.deadline);
    if (paused_) until = std::min(until, resume_at_);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - mono_now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  }

  void accept_some() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: try again shortly rather than spin
        // on a listener that stays readable.
        paused_ = true;
        resume_at_ = mono_now() + kAcceptPause;
        ready_.change(listener_.fd(), kListenerId, false);
        return;
      }
      Socket socket(fd);
      std::string address = ip_text(peer);
      // Our own user's phone on USB comes through loopback: it is never the
      // one closed while a stranger's connection waits.
      const bool own = is_loopback(peer) && peer_is_own_user(fd);
      const uint64_t id = next_id_++;
      auto arrival = bounds_.arrive(id, address, own);
      if (arrival.close) end(*arrival.close, kForBounds);
      if (!arrival.admitted) {
        state_->attack->closed_for_bounds(address);
        continue;  // `socket` closes it
      }
      Waiting w;
      w.socket = std::move(socket);
      w.address = std::move(address);
      w.deadline = mono_now() + kHelloTime;
      ready_.add(fd, id);
      conns_.emplace(id, std::move(w));
    }
  }

  // Closes a waiting connection: it made room for a newer one, or ended for
  // `why` (an errno value when `why` is null). Counted for the log's summary
  // rather than logged one by one.
  void end(uint64_t id, const char* why, int err = 0) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    const std::string& address = it->second.address;
    if (why == kForBounds)
      state_->attack->closed_for_bounds(address);
    else
      state_->attack->ended_before_hello(address);
    if (log::server().should_log(spdlog::level::debug))
      log::server().debug("connection {} ended: {}", peer_of(it->second.socket.fd()), why ? why : errno_text(err));
    bounds_.leave(id);
    conns_.erase(it);  // closing the socket takes it out of the epoll set
  }

  // Reads what has arrived of a HELLO, and no further than its end, so that
  // the buffered reader made later starts at the next packet.
  void read_some(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Waiting& w = it->second;
    for (;;) {
      uint8_t* dst;
      size_t want;
      if (w.header_got < kHeaderSize) {
        dst = w.header + w.header_got;
        want = kHeaderSize - w.header_got;
      } else {
        if (w.got == w.packet.payload.size())
          w.packet.payload.resize(std::min<size_t>(w.length, w.got + std::max(kHelloStep, w.got)));
        dst = w.packet.payload.data() + w.got;
        want = w.packet.payload.size() - w.got;
      }
      ssize_t n = want == 0 ? 0 : ::recv(w.socket.fd(), dst, want, 0);
      if (want != 0 && n == 0) return end(id, kUnexpectedEnd);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return end(id, nullptr, errno);
      }
      if (w.header_got < kHeaderSize) {
        w.header_got += static_cast<size_t>(n);
        if (w.header_got < kHeaderSize) continue;
        w.packet.kind = w.header[0];
        w.packet.flags = w.header[1];
        for (int i = 2; i < 6; ++i) w.length = (w.length << 8) | w.header[i];
        for (int i = 6; i < 14; ++i) w.packet.timestamp_us = (w.packet.timestamp_us << 8) | w.header[i];
        // Larger than any HELLO may be: closed unread.
        if (w.length > kMaxHelloPayload) return end(id, kPacketTooLarge);
      } else {
        w.got += static_cast<size_t>(n);
      }
      if (w.header_got == kHeaderSize && w.got == w.length) {
        // Only the kind is looked at, once the whole packet is in.
        if (w.packet.kind != PacketKind::HELLO) return end(id, kExpectedHello);
        ready_.remove(w.socket.fd());
        complete_.push_back(id);
        return dispatch();
      }
    }
  }

  // Hands complete HELLOs to threads of their own, oldest first, while few
  // are being parsed.
  void dispatch() {
    while (!complete_.empty() && parsing_->count.load() < kMaxParsing) {
      const uint64_t id = complete_.front();
      complete_.pop_front();
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;  // closed meanwhile
      Waiting w = std::move(it->second);
      conns_.erase(it);
      bounds_.leave(id);
      set_nonblocking(w.socket.fd(), false);
      parsing_->count.fetch_add(1);
      auto conn = std::make_shared<Socket>(std::move(w.socket));
      auto packet = std::make_shared<Packet>(std::move(w.packet));
      auto started = spawn_detached("session", [state = state_, conn, packet, parsing = parsing_] {
        connection_thread(state, std::move(*conn), std::move(*packet), parsing);
      });
      // A thread that could not start leaves its socket to `conn`, which closes it.
      if (!started) parsing_->count.fetch_sub(1);
    }
  }

  std::shared_ptr<AppState> state_;
  Socket listener_;
  ReadySet ready_;
  std::shared_ptr<Parsing> parsing_ = std::make_shared<Parsing>();
  WaitingHellos bounds_;
  std::map<uint64_t, Waiting> conns_;  // in the order of arrival, so of deadline
  std::deque<uint64_t> complete_;
  uint64_t next_id_ = 2;
  bool paused_ = false;
  MonoTime resume_at_{}, next_tick_{};
};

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
  auto s = spawn_detached("server", [l, state] { HelloLoop(state, std::move(*l)).run(); });
  if (!s) {
    std::fputs("spawn server\n", stderr);
    std::abort();
  }
}

size_t waiting_total_for(uint64_t open_files) {
  const uint64_t left = open_files > 2 * kReservedDescriptors ? open_files - kReservedDescriptors : open_files / 2;
  return static_cast<size_t>(std::clamp<uint64_t>(left, kMaxWaitingPerAddress, kMaxWaitingHellos));
}

WaitingHellos::Arrival WaitingHellos::arrive(Id id, const std::string& address, bool own) {
  Arrival out;
  auto oldest_where = [&](auto&& pred) -> std::optional<Id> {
    for (const auto& [i, e] : entries_)
      if (pred(e)) return i;
    return std::nullopt;
  };
  if (!own && waiting_from(address) >= per_address_limit_) {
    out.close = oldest_where([&](const Entry& e) { return !e.own && e.address == address; });
  } else if (entries_.size() >= total_limit_) {
    if (!strangers_.empty()) {
      size_t most = 0;
      for (const auto& [a, n] : strangers_) most = std::max(most, n);
      out.close = oldest_where([&](const Entry& e) { return !e.own && strangers_.at(e.address) == most; });
    } else if (own) {
      out.close = oldest_where([](const Entry& e) { return e.own; });
    } else {
      return out;  // every place is our own user's: the stranger waits nowhere
    }
  }
  if (out.close) leave(*out.close);
  entries_.emplace(id, Entry{address, own});
  if (!own) ++strangers_[address];
  out.admitted = true;
  return out;
}

void WaitingHellos::leave(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (!it->second.own)
    if (auto s = strangers_.find(it->second.address); s != strangers_.end() && --s->second == 0) strangers_.erase(s);
  entries_.erase(it);
}

size_t WaitingHellos::waiting_from(const std::string& address) const {
  auto it = strangers_.find(address);
  return it == strangers_.end() ? 0 : it->second;
}

Status handle_connection(std::shared_ptr<AppState> state, Socket socket, Hello hello_value) {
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

  PacketWriter writer(fd);
  if (writer.fd() < 0) return Error(errno_text(errno));
  // Paired before anything else: a phone that is refused changes nothing,
  // not even whether a media session is running.
  if (auto s = check_pairing(*state, peer, hello_value, writer); !s) return s;
  PacketReader reader(fd);
  if (reader.fd() < 0) return Error(errno_text(errno));

  if (hello_value.purpose == kTransferPurpose) {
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
  Status result = run_session(state, std::move(socket), std::move(reader), std::move(writer), std::move(hello_value), peer);
  end_session(*state);
  return result;
}

}  // namespace tamsorin
