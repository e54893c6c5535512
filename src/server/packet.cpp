/*
 * Frames packets on a stream socket in both directions and runs the thread side of sending. The
 * reader keeps received but unread bytes between start_ and end_ of one buffer; whole-packet reads
 * and the header-then-payload reads both draw on that window, so they can follow each other at
 * packet boundaries. Its receives go through recv_some, which applies the deadline and tells
 * time-outs from other failures. The writer sends each packet before write_packet returns. The
 * writer loops feed it from a queue and, when that ends or a write fails, take the connection down
 * in a fixed order.
 */
#include "server/packet.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"

namespace tamsorin {

namespace {

// The reader's buffer starts small and doubles while data keeps filling it, so
// an idle or hostile connection holds a few KiB and a busy one the full buffer.
constexpr size_t kFirstReadBuffer = 16 * 1024;
// A payload buffer starts at most this large and then at most doubles what has
// arrived, however large the announced length is.
constexpr size_t kFirstPayloadStep = 64 * 1024;

// The duplicate is closed independently of the caller's descriptor but names the same socket, so a
// shutdown through either one acts on both.
int dup_fd(int fd) { return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1; }

// Filled from the last byte backwards, so 258 in 4 bytes becomes 00 00 01 02; bits above the given
// width are dropped.
void put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// One receive; 0 bytes is the end of the stream. `timed_out` tells a receive
// time limit (the socket's own or `deadline`) from other failures.
Result<size_t> recv_some(int fd, uint8_t* dst, size_t len,
                         const std::optional<std::chrono::steady_clock::time_point>& deadline, bool& timed_out) {
  // Cleared on each call, so that an earlier time-out is not reported for a later failure of
  // another kind.
  timed_out = false;
  for (;;) {
    if (deadline) {
      // Recomputed on each turn, so interruptions do not extend the deadline. Rounding up makes
      // 0.4 ms left a wait of 1 ms; rounding down would give 0 and end the read early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return timed_out = true, Error(errno_text(EAGAIN));
      pollfd pfd{fd, POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Error(errno_text(errno));
      if (rc == 0) return timed_out = true, Error(errno_text(EAGAIN));
    }
    ssize_t n = ::recv(fd, dst, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    // The end of the stream is an error even between two packets, so a success carries at least
    // one byte and the callers' loops always advance. `len` must not be 0, because recv would then
    // return 0 as well.
    if (n == 0) return Error(kUnexpectedEnd);
    if (errno == EINTR) continue;
    timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
    return Error(errno_text(errno));
  }
}

}  // namespace

Packet make_packet(uint8_t kind, std::vector<uint8_t> payload) {
  Packet p;
  p.kind = kind;
  p.timestamp_us = now_micros();
  p.payload = std::move(payload);
  return p;
}

// ---- reader ----

PacketReader::PacketReader(int fd) : fd_(dup_fd(fd)) {}

PacketReader::PacketReader(PacketReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), start_(o.start_), end_(o.end_), deadline_(o.deadline_) {
  // The bytes went with the buffer; a window left as it was would make avail() count bytes that
  // the source no longer has.
  o.start_ = o.end_ = 0;
}

PacketReader& PacketReader::operator=(PacketReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    deadline_ = o.deadline_;
  }
  return *this;
}

PacketReader::~PacketReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes room, then receives once. An empty window goes back to the front at no cost, unread bytes
// at the end of a full buffer are moved there, and only a buffer full from its start grows.
// Callers come with fewer than kHeaderSize unread bytes, so even a buffer of kPacketBufferSize has
// room after this.
Status PacketReader::fill() {
  if (fd_ < 0) return Error(errno_text(EBADF));
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, avail());
      end_ -= start_;
      start_ = 0;
    } else {
      buf_.resize(std::min(kPacketBufferSize, std::max(kFirstReadBuffer, buf_.size() * 2)));
    }
  }
  size_t room = buf_.size() - end_;
  auto n = recv_some(fd_, buf_.data() + end_, room, deadline_, timed_out_);
  if (!n) return n.take_error();
  end_ += *n;
  if (*n == room && buf_.size() < kPacketBufferSize) {
    // The peer is sending faster than this buffer takes it: grow now.
    buf_.resize(std::min(kPacketBufferSize, buf_.size() * 2));
  }
  return {};
}

Result<Packet> PacketReader::read_packet(uint32_t max_payload) {
  while (avail() < kHeaderSize) {
    if (auto s = fill(); !s) return s.take_error();
  }
  // Points into buf_, which fill() may move or reallocate, so the fields are taken out before
  // anything more is received.
  const uint8_t* h = buf_.data() + start_;
  Packet p;
  p.kind = h[0];
  p.flags = h[1];
  const uint32_t len = static_cast<uint32_t>(get_be(h + 2, 4));
  p.timestamp_us = get_be(h + 6, 8);
  // The header is not consumed here: another read with the same limit meets it again and fails
  // again.
  if (len > max_payload) return Error(kPacketTooLarge);
  start_ += kHeaderSize;

  // Only this packet's share is taken; further buffered bytes belong to the next packet and stay
  // in the window.
  size_t got = std::min<size_t>(avail(), len);
  p.payload.assign(buf_.begin() + start_, buf_.begin() + start_ + got);
  start_ += got;
  while (got < len) {
    size_t remaining = len - got;
    if (remaining >= kPacketBufferSize) {
      // Large rests go straight into the payload, which grows as data arrives.
      size_t target = std::min<size_t>(len, std::max(kFirstPayloadStep, got * 2));
      // For a 1 MiB payload with 100 bytes here, the target is 64 KiB; once those are in, it is
      // 128 KiB, then 256 KiB. It is always above `got`, so the receive never asks for 0 bytes.
      p.payload.resize(target);
      auto n = recv_some(fd_, p.payload.data() + got, target - got, deadline_, timed_out_);
      if (!n) return n.take_error();
      got += *n;
      // Cut back to what arrived, because the other branch appends at the end of the vector and
      // would otherwise write behind a gap.
      p.payload.resize(got);
    } else {
      // The window is empty at this point. A short rest goes through the buffer, so one receive
      // can also bring in the packets that follow.
      if (auto s = fill(); !s) return s.take_error();
      size_t take = std::min(avail(), remaining);
      p.payload.insert(p.payload.end(), buf_.begin() + start_, buf_.begin() + start_ + take);
      start_ += take;
      got += take;
    }
  }
  return p;
}

// The caller must take exactly `length` bytes with read_into before the next header is read, or
// payload bytes would be parsed as a header.
Result<PacketReader::Head> PacketReader::read_head(uint32_t max_payload) {
  // With nothing buffered, only the header is asked for, so that the payload
  // behind it is received where the caller wants it and not copied there.
  while (avail() < kHeaderSize) {
    if (fd_ < 0) return Error(errno_text(EBADF));
    if (avail() == 0) {
      if (buf_.size() < kFirstReadBuffer) buf_.resize(kFirstReadBuffer);
      start_ = end_ = 0;
      size_t got = 0;
      while (got < kHeaderSize) {
        auto n = recv_some(fd_, buf_.data() + got, kHeaderSize - got, deadline_, timed_out_);
        if (!n) {
          end_ = got;  // a header cut short is an error anyway
          return n.take_error();
        }
        got += *n;
      }
      end_ = got;
      break;
    }
    if (auto s = fill(); !s) return s.take_error();
  }
  const uint8_t* h = buf_.data() + start_;
  Head head;
  head.kind = h[0];
  head.flags = h[1];
  head.length = static_cast<uint32_t>(get_be(h + 2, 4));
  head.timestamp_us = get_be(h + 6, 8);
  if (head.length > max_payload) return Error(kPacketTooLarge);
  start_ += kHeaderSize;
  return head;
}

PacketReader::Ready PacketReader::wait_readable(std::chrono::milliseconds limit, int other_fd) {
  // poll knows nothing of bytes already buffered, so these are answered first. Without a
  // descriptor the answer is also Bytes, and the next read reports the error.
  if (avail() > 0 || fd_ < 0) return Ready::Bytes;
  pollfd pfd[2] = {{fd_, POLLIN, 0}, {other_fd, POLLIN, 0}};
  const int wait_ms = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
  int rc;
  do rc = ::poll(pfd, other_fd >= 0 ? 2 : 1, wait_ms);
  while (rc < 0 && errno == EINTR);
  // The socket goes before `other_fd` when both are ready. Any event counts, including a hang-up
  // or an error.
  if (rc < 0 || pfd[0].revents) return Ready::Bytes;
  return rc == 0 ? Ready::TimedOut : Ready::Other;
}

// Empties the window first and then receives no more than the piece still lacks, so the next
// header is left in the socket.
Status PacketReader::read_into(uint8_t* dst, size_t n) {
  const size_t buffered = std::min(avail(), n);
  if (buffered) std::memcpy(dst, buf_.data() + start_, buffered);
  start_ += buffered;
  for (size_t got = buffered; got < n;) {
    if (fd_ < 0) return Error(errno_text(EBADF));
    auto r = recv_some(fd_, dst + got, n - got, deadline_, timed_out_);
    if (!r) return r.take_error();
    got += *r;
  }
  return {};
}

// ---- writer ----

Status send_all(int fd, const uint8_t* data, size_t len) {
  if (fd < 0) return Error(errno_text(EBADF));
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    // Without this, a call that sends nothing would be repeated forever.
    if (n == 0) return Error(kWriteZero);
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// Both pieces in as few calls as the socket allows.
static Status send_two(int fd, const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  if (fd < 0) return Error(errno_text(EBADF));
  while (an > 0) {
    iovec iov[2] = {{const_cast<uint8_t*>(a), an}, {const_cast<uint8_t*>(b), bn}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = bn ? 2 : 1;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    if (n == 0) return Error(kWriteZero);
    size_t sent = static_cast<size_t>(n);
    // With 14 bytes in `a`, a call that sent 100 finishes `a` and moves `b` on by 86; one that
    // sent 10 leaves 4 of `a` for the next turn.
    if (sent >= an) {
      sent -= an;
      an = 0;
      b += sent;
      bn -= sent;
    } else {
      a += sent;
      an -= sent;
    }
  }
  return send_all(fd, b, bn);
}

PacketWriter::PacketWriter(int fd) : fd_(dup_fd(fd)) {}

PacketWriter::PacketWriter(PacketWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

PacketWriter& PacketWriter::operator=(PacketWriter&& o) noexcept {
  if (this != &o) {
    // Sends what is buffered and closes the old descriptor before the new one replaces it.
    close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

PacketWriter::~PacketWriter() { close(); }

void PacketWriter::close() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
  // Marks the writer as closed, so that a later call, such as the destructor's, returns at once.
  fd_ = -1;
  buf_.clear();
}

Status PacketWriter::flush() {
  if (buf_.empty()) return {};
  Status s = send_all(fd_, buf_.data(), buf_.size());
  // What could not be sent is not tried again: the connection is over.
  buf_.clear();
  return s;
}

Status PacketWriter::write_packet(const Packet& p) {
  uint8_t h[kHeaderSize];
  h[0] = p.kind;
  h[1] = p.flags;
  put_be(h + 2, static_cast<uint32_t>(p.payload.size()), 4);
  put_be(h + 6, p.timestamp_us, 8);
  if (buf_.size() + kHeaderSize > kPacketBufferSize) {
    if (auto s = flush(); !s) return s;
  }
  buf_.insert(buf_.end(), h, h + kHeaderSize);
  // With an empty buffer, payloads up to 262130 bytes (256 KiB less the header) are copied behind
  // the header and leave in one piece.
  if (buf_.size() + p.payload.size() <= kPacketBufferSize) {
    buf_.insert(buf_.end(), p.payload.begin(), p.payload.end());
    return flush();
  }
  // A large payload is not copied into the buffer: what is buffered and the
  // payload leave together.
  Status s = send_two(fd_, buf_.data(), buf_.size(), p.payload.data(), p.payload.size());
  buf_.clear();
  return s;
}

// ---- JSON packets and the writer thread ----

Packet json_packet(uint8_t kind, const nlohmann::json& value) {
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8.
    text = value.dump();
  } catch (...) {
    text.clear();
  }
  return make_packet(kind, std::vector<uint8_t>(text.begin(), text.end()));
}

void writer_loop(Receiver<Packet> rx, PacketWriter writer, std::shared_ptr<std::atomic<bool>> alive) {
  counting_writer_loop(std::move(rx), std::move(writer), std::move(alive), {});
}

void counting_writer_loop(Receiver<Packet> rx, PacketWriter writer, std::shared_ptr<std::atomic<bool>> alive,
                          std::function<void(const Packet&)> written) {
  try {
    while (auto p = rx.recv()) {
      // Kept until `written` has been called, so that a packet whose write failed is reported too.
      const bool ok = writer.write_packet(*p).ok();
      if (written) written(*p);
      if (!ok) break;
    }
  } catch (...) {
    // Allocation failure while writing: the connection ends like a failed write.
  }
  // Cleared before the shutdown, so that a thread woken by the shutdown already finds it false.
  if (alive) alive->store(false);
  // Closing this duplicate alone would not wake a reader blocked on another descriptor of the
  // socket; the shutdown does.
  if (writer.fd() >= 0) ::shutdown(writer.fd(), SHUT_RDWR);
  { PacketWriter gone = std::move(writer); }
  rx.close();
}

std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

}  // namespace tamsorin
