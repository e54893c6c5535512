#pragma once
// A stand-in phone for tests: opens a TCP connection to the PC, speaks the
// packet protocol and reads replies with time limits. Every call returns an
// error value instead of throwing; a failed read leaves the connection usable
// only when it timed out before any byte of the next packet arrived.
//
//   auto phone = test::TestPhone::connect("127.0.0.1", port);
//   phone->hello({{"device_id", "p1"}, {"pin", "123456"}});
//   auto reply = phone->read_reply();          // {"ok":true,...}
//   phone->stream_config({{"mic", {{"enabled", true}}}});
//   auto pong = phone->read_kind(PacketKind::PONG);
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/packet.h"
#include "util/result.h"

namespace tamsorin::test {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kPhoneWait{5000};

class TestPhone {
 public:
  // Connects within `limit`, from the local address `from` when one is given.
  static Result<TestPhone> connect(const std::string& host, uint16_t port, Millis limit = kPhoneWait,
                                   const std::string& from = "");

  TestPhone(TestPhone&&) noexcept;
  TestPhone& operator=(TestPhone&&) noexcept;
  TestPhone(const TestPhone&) = delete;
  TestPhone& operator=(const TestPhone&) = delete;
  ~TestPhone();

  int fd() const { return fd_; }

  // ---- sending ----
  Status send(const Packet& p);
  Status send(uint8_t kind, std::vector<uint8_t> payload = {}, uint8_t flags = 0);
  Status send_text(uint8_t kind, const std::string& payload);  // payload given as raw text
  Status send_json(uint8_t kind, const nlohmann::json& value);
  Status send_raw(const void* data, size_t len);  // bytes as they are, for broken framing

  // HELLO with exactly the given members (any JSON value is allowed).
  Status hello(const nlohmann::json& fields);
  Status stream_config(const nlohmann::json& config);
  Status video_config(std::vector<uint8_t> codec_config);
  Status video_frame(std::vector<uint8_t> access_unit, bool key);
  Status mic_audio(std::vector<uint8_t> pcm);
  Status phone_status(const nlohmann::json& status);
  Status ping(uint64_t stamp_us);  // 8 bytes big-endian
  Status pong(std::vector<uint8_t> payload);
  Status bye();

  // ---- reading ----
  // The next packet, whatever its kind.
  Result<Packet> read(Millis limit = kPhoneWait);
  // The next packet of `kind`; others are skipped (PINGs are answered with
  // PONGs while `answer_pings` is on, so the session stays alive meanwhile).
  Result<Packet> read_kind(uint8_t kind, Millis limit = kPhoneWait);
  // The next HELLO_REPLY's JSON.
  Result<nlohmann::json> read_reply(Millis limit = kPhoneWait);
  // True when the PC closes the connection within `limit` (packets that come
  // first are skipped).
  bool wait_closed(Millis limit = kPhoneWait);

  void set_answer_pings(bool on) { answer_pings_ = on; }
  // Packets that read_kind skipped, oldest first.
  std::vector<Packet>& skipped() { return skipped_; }

  void shutdown_write();
  void close();

 private:
  explicit TestPhone(int fd) : fd_(fd) {}
  Status fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::vector<uint8_t> in_;
  bool answer_pings_ = true;
  std::vector<Packet> skipped_;
};

// The JSON text of a packet's payload, or an error when it is not JSON.
Result<nlohmann::json> payload_json(const Packet& p);
std::string payload_text(const Packet& p);

// The payload of a PING carrying `stamp_us`.
std::vector<uint8_t> be64(uint64_t v);

}  // namespace tamsorin::test
