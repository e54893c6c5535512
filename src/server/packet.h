#pragma once
// One message on a phone connection: a 14-byte header (kind, flags, payload
// length u32 big-endian, timestamp u64 big-endian) and the payload.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/channel.h"
#include "util/result.h"

namespace tamsorin {

namespace PacketKind {
inline constexpr uint8_t HELLO = 1;
inline constexpr uint8_t HELLO_REPLY = 2;
inline constexpr uint8_t STREAM_CONFIG = 3;
inline constexpr uint8_t VIDEO_CONFIG = 16;
inline constexpr uint8_t VIDEO_FRAME = 17;
inline constexpr uint8_t MIC_AUDIO = 32;
inline constexpr uint8_t SPEAKER_AUDIO = 33;
inline constexpr uint8_t CONTROL = 48;
inline constexpr uint8_t PHONE_STATUS = 49;
inline constexpr uint8_t PING = 64;
inline constexpr uint8_t PONG = 65;
inline constexpr uint8_t TEXT = 80;
inline constexpr uint8_t FILE_HEADER = 81;
inline constexpr uint8_t FILE_DATA = 82;
inline constexpr uint8_t FILE_END = 83;
inline constexpr uint8_t BATCH_CANCEL = 85;
inline constexpr uint8_t BYE = 127;
}  // namespace PacketKind

// Bit 0 of `flags` on VIDEO_FRAME.
inline constexpr uint8_t kKeyFrameFlag = 0x01;

inline constexpr size_t kHeaderSize = 14;
// The largest payload read after the handshake (the value itself allowed).
inline constexpr uint32_t kMaxPayload = 16 * 1024 * 1024;
// Each connection's reader and writer buffer at most this much.
inline constexpr size_t kPacketBufferSize = 256 * 1024;

// Error texts of the framing.
inline constexpr const char* kPacketTooLarge = "packet too large";
inline constexpr const char* kUnexpectedEnd = "failed to fill whole buffer";
inline constexpr const char* kWriteZero = "failed to write whole buffer";

// The largest payload of each kind that carries JSON, fitted to its content.
// A larger one is refused before it is parsed, and then counts as a payload
// that is not JSON: the strict reader costs many times the size of its input.
struct JsonPayloadLimit {
  uint8_t kind;
  uint32_t max;
};
inline constexpr JsonPayloadLimit kJsonPayloadLimits[] = {
    {PacketKind::HELLO, 64 * 1024},         {PacketKind::STREAM_CONFIG, 16 * 1024},
    {PacketKind::CONTROL, 16 * 1024},       {PacketKind::PHONE_STATUS, 64 * 1024},
    {PacketKind::TEXT, 1024 * 1024},        {PacketKind::FILE_HEADER, 64 * 1024},
    {PacketKind::FILE_END, 4 * 1024},       {PacketKind::BATCH_CANCEL, 4 * 1024},
};

// The limit of `kind`, or the framing's for kinds without JSON.
constexpr uint32_t json_payload_limit(uint8_t kind) {
  for (const auto& l : kJsonPayloadLimits)
    if (l.kind == kind) return l.max;
  return kMaxPayload;
}
constexpr bool json_payload_fits(uint8_t kind, size_t size) { return size <= json_payload_limit(kind); }

struct Packet {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint64_t timestamp_us = 0;
  std::vector<uint8_t> payload;
};

// Eight bytes, most significant first (PING and PONG payloads).
std::vector<uint8_t> be64(uint64_t v);

// A packet with flags 0 and the current wall clock.
Packet make_packet(uint8_t kind, std::vector<uint8_t> payload = {});

// Buffered reading of packets from a socket (owns a duplicate of the fd; fd()
// is -1 when duplicating failed, and every read then fails).
class PacketReader {
 public:
  explicit PacketReader(int fd);
  PacketReader(PacketReader&&) noexcept;
  PacketReader& operator=(PacketReader&&) noexcept;
  ~PacketReader();
  int fd() const { return fd_; }
  // One whole packet; a payload above `max_payload` is refused before any of
  // it is read. Memory grows with the bytes that really arrive, so a peer that
  // announces a large payload and sends little costs little.
  Result<Packet> read_packet(uint32_t max_payload = kMaxPayload);

  // The same in two steps, for payloads that go somewhere else than a vector:
  // the header first (payload left empty, `length` its announced size), then
  // the payload in pieces of the caller's choice. Bytes that the reader has
  // not buffered yet are received straight into `dst`.
  struct Head {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint64_t timestamp_us = 0;
    uint32_t length = 0;
  };
  Result<Head> read_head(uint32_t max_payload = kMaxPayload);
  Status read_into(uint8_t* dst, size_t n);

  // Waits up to `limit` (negative: without a limit) until bytes are buffered
  // or arrive (also when the socket has an error or its end to report: the
  // next read says which), or until `other_fd` (when not -1) is readable.
  enum class Ready { Bytes, Other, TimedOut };
  Ready wait_readable(std::chrono::milliseconds limit, int other_fd = -1);

  // Whether the last failure was the receive time limit running out.
  bool timed_out() const { return timed_out_; }

  // Until cleared, every read fails with a time-out once `deadline` (on the
  // monotonic clock) has passed, however slowly bytes trickle in.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

 private:
  Status fill();  // at least one more byte into buf_
  size_t avail() const { return end_ - start_; }

  int fd_ = -1;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timed_out_ = false;
};

// Buffered writing of packets to a socket (owns a duplicate of the fd).
class PacketWriter {
 public:
  explicit PacketWriter(int fd);
  PacketWriter(PacketWriter&&) noexcept;
  PacketWriter& operator=(PacketWriter&&) noexcept;
  ~PacketWriter();  // flushes, errors ignored
  int fd() const { return fd_; }
  Status write_packet(const Packet& p);  // header and payload, then flushed
  Status flush();

 private:
  void close();

  int fd_ = -1;
  std::vector<uint8_t> buf_;
};

// Writes all bytes with MSG_NOSIGNAL, repeating on EINTR and short sends.
Status send_all(int fd, const uint8_t* data, size_t len);

// A packet whose payload is the compact JSON text of `value` (keys sorted),
// flags 0, timestamp taken now; an unserialisable value gives an empty payload.
Packet json_packet(uint8_t kind, const nlohmann::json& value);

// The one writer of a connection: writes what the queue brings until it
// closes or a write fails; then clears `alive` and shuts the socket down.
void writer_loop(Receiver<Packet> rx, PacketWriter writer, std::shared_ptr<std::atomic<bool>> alive);
// The same, telling `written` of each packet once it has been written (or
// its write has failed).
void counting_writer_loop(Receiver<Packet> rx, PacketWriter writer, std::shared_ptr<std::atomic<bool>> alive,
                          std::function<void(const Packet&)> written);

}  // namespace tamsorin
