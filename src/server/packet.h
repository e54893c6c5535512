#pragma once
// One message on a phone connection: a 14-byte header (kind, flags, payload
// length u32 big-endian, timestamp u64 big-endian) and the payload.
#include <cstdint>
#include <vector>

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

inline constexpr size_t kHeaderSize = 14;
inline constexpr uint32_t kMaxPayload = 16 * 1024 * 1024;

struct Packet {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint64_t timestamp_us = 0;
  std::vector<uint8_t> payload;
};

}  // namespace tamsorin
