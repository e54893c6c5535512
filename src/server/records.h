#pragma once
// The phone's HELLO, its stream configuration and the connected phone as the
// page sees it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tamsorin
