#pragma once
// The whole PC side as the page draws it: connect data, the phone, the
// settings and what the camera and audio devices can do. Built afresh on
// every call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "config/settings.h"
#include "net/discovery.h"
#include "server/attack_watch.h"
#include "server/records.h"
#include "video/vcam.h"

namespace tamsorin {

struct AppState;

inline constexpr const char* kOsName = "linux";

// Fields in the order of the JSON reply.
struct StateSnapshot {
  std::string version;
  std::string site_url;
  std::string os;
  std::string pc_name;
  uint16_t port = 0;
  std::string pin;
  std::vector<std::string> ips;
  std::string qr_svg;
  std::string qr_payload;
  std::optional<SessionInfo> session;
  Settings settings;
  // Only present when the settings file could not be read at start.
  std::optional<UnreadableSettings> settings_unreadable;
  VcamStatus vcam;
  std::optional<std::string> vcam_device;
  std::optional<std::string> vcam_error;
  AudioStatus audio;
  DiscoveryStatus discovery;
  // Strangers flooding the listener or the PIN, while it lasts.
  std::optional<AttackWatch::Status> attack;
};

StateSnapshot build_state_snapshot(AppState& state);

// The command reply: compact JSON, the keys in field order ("settings_unreadable"
// after "settings" only when there is one; "discovery" and "attack" last).
std::string write_state_snapshot(StateSnapshot snapshot);

void write_vcam_status(const VcamStatus& v, std::string& out);
void write_audio_status(const AudioStatus& a, std::string& out);

// The build's version and site address.
const char* app_version();
const char* site_url();

}  // namespace tamsorin
