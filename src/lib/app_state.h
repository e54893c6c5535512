#pragma once
// The one shared record of the running core, the events that leave it and the
// handle that start_core gives back.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "config/settings.h"
#include "net/discovery.h"
#include "server/attack_watch.h"
#include "server/packet.h"
#include "server/pin_guard.h"
#include "server/records.h"
#include "transfer/transfers.h"
#include "util/channel.h"
#include "util/guarded.h"
#include "util/result.h"
#include "video/video_types.h"

namespace tamsorin {

struct UiEvent {
  struct Session {
    std::optional<SessionInfo> info;
  };
  struct PhoneStatus {
    nlohmann::json value;
  };
  struct Toast {
    std::string text;
  };
  struct SettingsChanged {};
  struct Transfer {
    nlohmann::json value;
  };
  std::variant<Session, PhoneStatus, Toast, SettingsChanged, Transfer> event;
};

// Called on the phone link's threads, the one that accepts every connection
// included: it hands the event on and never waits for its reader.
using EventSink = std::function<void(UiEvent)>;

struct AppState {
  VideoSender video_tx;
  std::string pc_id;
  std::shared_ptr<VideoStats> video_stats;
  EventSink event_sink;
  Guarded<Settings> settings;
  // The settings file found unreadable at start, for the page's notice; set
  // before the core's threads exist and never changed.
  std::optional<UnreadableSettings> settings_unreadable;
  Guarded<std::string> pin;
  Guarded<std::optional<SessionInfo>> session;
  Guarded<std::optional<Sender<Packet>>> session_tx;
  std::atomic<uint64_t> latency_us{0};
  std::atomic<uint64_t> audio_bytes{0};
  Transfers transfers;
  Guarded<uint16_t> port;
  std::atomic<bool> disconnect_requested{false};
  std::atomic<bool> session_active{false};
  // The bounds on guessing the PIN (lockouts by address, the network's budget).
  std::shared_ptr<PinGuard> pin_guard = std::make_shared<PinGuard>();
  // Whether the PC is announced on the network; the registration keeps it
  // up to date.
  std::shared_ptr<DiscoveryState> discovery = std::make_shared<DiscoveryState>();
  // Floods of connections and of PINs, for the user and for the log.
  std::shared_ptr<AttackWatch> attack = std::make_shared<AttackWatch>();

  void emit(UiEvent e) const {
    if (event_sink) event_sink(std::move(e));
  }
};

struct CoreHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Guarded<std::unique_ptr<Advertiser>>> mdns;
};

// The camera size VideoStats starts with: at least 320 x 240, and at most
// 3840 x 2160 so that a hand-edited file cannot make every start allocate
// gigabytes.
VcamSize starting_vcam_size(const Settings& s);

Result<CoreHandle> start_core(EventSink event_sink, PreviewSink preview_sink, VcamSizeSink vcam_size_sink);

// Stores a newly opened camera's size in the settings (saving when it
// changed) and then tells the sink.
void on_vcam_size(AppState& state, const VcamSizeSink& sink, uint32_t width, uint32_t height);

}  // namespace tamsorin
