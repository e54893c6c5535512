/*
 * Plays the phone's side of the packet protocol over one TCP socket. Outgoing packets are put into
 * wire form and pass through send_raw. For input, fill appends received bytes to in_, read cuts
 * one complete packet off its front, and read_kind and read_reply select from what read returns.
 * Because in_ lasts between calls, packets split over several receives or joined in one come out
 * whole and in order. Each time limit becomes a deadline once, so repeated waits do not stretch
 * it.
 */
#include "test_phone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.h"

namespace tamsorin::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll treats a negative timeout as no limit at all.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads n bytes, at most 8, most significant first: 00 00 01 02 gives 258.
uint64_t get_be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The qualified name is needed: a plain be64 here would find this function and call itself.
std::vector<uint8_t> be64(uint64_t v) { return tamsorin::be64(v); }

std::string payload_text(const Packet& p) { return std::string(p.payload.begin(), p.payload.end()); }

Result<nlohmann::json> payload_json(const Packet& p) {
  try {
    return nlohmann::json::parse(payload_text(p));
  } catch (const std::exception& e) {
    return Error(std::string("not JSON: ") + e.what());
  }
}

// The socket starts non-blocking so that poll can limit the connection time. Until TestPhone takes
// over the descriptor at the end, each error path has to close it, and the address list has to be
// freed on every path once it is resolved.
Result<TestPhone> TestPhone::connect(const std::string& host, uint16_t port, Millis limit, const std::string& from) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0)
    return Error(std::string("resolve ") + host + ": " + gai_strerror(rc));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return Error(errno_text(errno));
  }
  // The port in local stays 0, so the system picks a free one on the given address.
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      int e = errno;
      ::close(fd);
      freeaddrinfo(res);
      return Error("bind " + from + ": " + errno_text(e));
    }
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  // EINPROGRESS is the normal result for a non-blocking connect whose handshake is still running.
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return Error("connect: " + errno_text(e));
  }
  pollfd pfd{fd, POLLOUT, 0};
  if (rc != 0) {
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) {
      ::close(fd);
      return Error("connect: timed out");
    }
    // The socket also becomes writable when the connection attempt fails, so SO_ERROR has to be
    // read to tell success from, say, a refused connection.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return Error("connect: " + errno_text(err));
    }
  }
  // Back to blocking mode, so a send waits for room in the socket buffer instead of failing with
  // EAGAIN. Reads keep their limit through the poll in fill.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  // Sends small packets at once instead of holding them back to be merged with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return TestPhone(fd);
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
TestPhone::TestPhone(TestPhone&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      in_(std::move(o.in_)),
      answer_pings_(o.answer_pings_),
      skipped_(std::move(o.skipped_)) {}

// The old connection is closed before the new one is taken over. Without the self check, an object
// assigned to itself would close its own connection.
TestPhone& TestPhone::operator=(TestPhone&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    in_ = std::move(o.in_);
    answer_pings_ = o.answer_pings_;
    skipped_ = std::move(o.skipped_);
  }
  return *this;
}

TestPhone::~TestPhone() { close(); }

// Setting -1 makes repeated calls harmless, including the one from the destructor.
void TestPhone::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The PC sees the end of the stream, while packets it still sends can be read.
void TestPhone::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Status TestPhone::send_raw(const void* data, size_t len) {
  return send_all(fd_, static_cast<const uint8_t*>(data), len);
}

// The header is kind, flags, a 4-byte length and an 8-byte timestamp, both big-endian, 14 bytes in
// all. read takes the fields from the same offsets, so the two must change together.
Status TestPhone::send(const Packet& p) {
  std::vector<uint8_t> wire = {p.kind, p.flags};
  uint32_t len = static_cast<uint32_t>(p.payload.size());
  for (int i = 3; i >= 0; --i) wire.push_back(static_cast<uint8_t>(len >> (8 * i)));
  for (int i = 7; i >= 0; --i) wire.push_back(static_cast<uint8_t>(p.timestamp_us >> (8 * i)));
  wire.insert(wire.end(), p.payload.begin(), p.payload.end());
  return send_raw(wire.data(), wire.size());
}

Status TestPhone::send(uint8_t kind, std::vector<uint8_t> payload, uint8_t flags) {
  Packet p = make_packet(kind, std::move(payload));
  p.flags = flags;
  return send(p);
}

Status TestPhone::send_text(uint8_t kind, const std::string& payload) {
  return send(kind, std::vector<uint8_t>(payload.begin(), payload.end()));
}

Status TestPhone::send_json(uint8_t kind, const nlohmann::json& value) { return send(json_packet(kind, value)); }

Status TestPhone::hello(const nlohmann::json& fields) { return send_json(PacketKind::HELLO, fields); }
Status TestPhone::stream_config(const nlohmann::json& config) { return send_json(PacketKind::STREAM_CONFIG, config); }
Status TestPhone::video_config(std::vector<uint8_t> codec_config) {
  return send(PacketKind::VIDEO_CONFIG, std::move(codec_config));
}
Status TestPhone::video_frame(std::vector<uint8_t> access_unit, bool key) {
  return send(PacketKind::VIDEO_FRAME, std::move(access_unit), key ? kKeyFrameFlag : 0);
}
Status TestPhone::mic_audio(std::vector<uint8_t> pcm) { return send(PacketKind::MIC_AUDIO, std::move(pcm)); }
Status TestPhone::phone_status(const nlohmann::json& status) { return send_json(PacketKind::PHONE_STATUS, status); }
Status TestPhone::ping(uint64_t stamp_us) { return send(PacketKind::PING, be64(stamp_us)); }
Status TestPhone::pong(std::vector<uint8_t> payload) { return send(PacketKind::PONG, std::move(payload)); }
Status TestPhone::bye() { return send(PacketKind::BYE); }

// Waits once and receives once. Success means at least one new byte in in_, not a whole packet, so
// callers loop.
Status TestPhone::fill(Clock::time_point deadline) {
  if (fd_ < 0) return Error("not connected");
  pollfd pfd{fd_, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&pfd, 1, remaining_ms(deadline));
    // After a signal the wait restarts with only the time that is left.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Error(errno_text(errno));
    if (rc == 0) return Error("timed out");
    break;
  }
  uint8_t buf[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Error("closed by the PC");
  if (n < 0) return Error(errno_text(errno));
  in_.insert(in_.end(), buf, buf + n);
  return {};
}

// A complete packet already in in_ is returned without touching the socket, even with a limit of
// 0.
Result<Packet> TestPhone::read(Millis limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (in_.size() >= kHeaderSize) {
      size_t len = get_be(in_.data() + 2, 4);
      if (in_.size() >= kHeaderSize + len) {
        Packet p;
        p.kind = in_[0];
        p.flags = in_[1];
        p.timestamp_us = get_be(in_.data() + 6, 8);
        p.payload.assign(in_.begin() + kHeaderSize, in_.begin() + kHeaderSize + len);
        // Removes just this packet. With 40 bytes buffered and a 6-byte payload, 14 + 6 = 20 bytes
        // go and 20 stay for the next call.
        in_.erase(in_.begin(), in_.begin() + kHeaderSize + len);
        return p;
      }
    }
    // Bytes of an incomplete packet stay in in_, so a read after a timeout continues from them.
    if (auto s = fill(deadline); !s) return s.take_error();
  }
}

// Skipped packets, PINGs included, are kept in skipped_, but later calls do not search there: a
// packet passed over once has to be fetched through skipped().
Result<Packet> TestPhone::read_kind(uint8_t kind, Millis limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto p = read(Millis(remaining_ms(deadline)));
    if (!p) return p;
    if (p->kind == kind) return p;
    if (p->kind == PacketKind::PING && answer_pings_) (void)pong(p->payload);
    skipped_.push_back(std::move(*p));
  }
}

Result<nlohmann::json> TestPhone::read_reply(Millis limit) {
  auto p = read_kind(PacketKind::HELLO_REPLY, limit);
  if (!p) return p.take_error();
  return payload_json(*p);
}

// Any error other than a timeout counts as closed, including a reset connection or a phone that
// was never connected or is already closed here.
bool TestPhone::wait_closed(Millis limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Received bytes are dropped without regard to packet boundaries, so a read after a timeout
    // here may start in the middle of a packet.
    in_.clear();
    auto s = fill(deadline);
    if (!s) return s.error().message() != "timed out";
  }
}

}  // namespace tamsorin::test
