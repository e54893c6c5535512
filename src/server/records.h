#pragma once
// The phone's HELLO, its stream configuration and the connected phone as the
// page sees it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tamsorin {

struct Hello {
  uint32_t proto = 0;
  std::string device_id;
  std::string device_name;
  std::string model;
  std::string app_version;
  std::string pin;
  std::string purpose;
};

struct VideoCfg {
  bool enabled = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  std::string codec;
  std::string facing;
  uint32_t rotation = 0;
};

struct AudioCfg {
  bool enabled = false;
  uint32_t rate = 48000;
  uint16_t channels = 1;
};

struct StreamConfig {
  VideoCfg video;
  AudioCfg mic;
  AudioCfg speaker;
};

struct SessionInfo {
  std::string device_id;
  std::string device_name;
  std::string model;
  std::string app_version;
  std::string address;
  uint64_t since_ms = 0;
  std::optional<StreamConfig> config;
  std::optional<std::string> mic_device;
  std::optional<std::string> mic_error;
  std::optional<std::string> speaker_device;
  std::optional<std::string> speaker_error;
  std::optional<nlohmann::json> phone_status;
};

// The one purpose that selects a transfer connection; any other is a media
// session.
inline constexpr std::string_view kTransferPurpose = "transfer";

// Reading rules for what the phone sends: an object by key (unknown keys
// skipped, a repeated key refused) or an array by position (missing trailing
// members take their defaults, extra ones are refused); integers only as plain
// integers in range; nothing but white space around the value; nesting at most
// 64 deep. The error carries the reader's message.
Result<Hello> read_hello(std::string_view payload);
Result<StreamConfig> read_stream_config(std::string_view payload);

// Compact JSON in declared member order; absent optionals are written as null.
nlohmann::ordered_json to_json(const VideoCfg& v);
nlohmann::ordered_json to_json(const AudioCfg& a);
nlohmann::ordered_json to_json(const StreamConfig& c);
nlohmann::ordered_json to_json(const SessionInfo& s);
std::string session_info_json(const SessionInfo& s);

}  // namespace tamsorin
