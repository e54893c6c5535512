/*
 * Brings up the core that the windowed and the headless run share. start_core loads the settings,
 * binds the listener, fills the shared state, and only then starts the video thread and the server
 * and announces the port. Camera sizes reported by the video thread come back through
 * on_vcam_size, which saves them for the next start.
 */
#include <algorithm>

#include "lib/app_state.h"
#include "platform/peer_owner.h"
#include "server/listener.h"
#include "server/pairing.h"
#include "util/log.h"

namespace tamsorin {

inline constexpr uint32_t kMinVcamWidth = 320, kMinVcamHeight = 240;
inline constexpr uint32_t kMaxVcamWidth = 3840, kMaxVcamHeight = 2160;

// Clamps each side on its own, so the aspect ratio may change: a stored 100x5000 starts as
// 320x2160.
VcamSize starting_vcam_size(const Settings& s) {
  return {std::min(std::max(s.vcam_width, kMinVcamWidth), kMaxVcamWidth),
          std::min(std::max(s.vcam_height, kMinVcamHeight), kMaxVcamHeight)};
}

void on_vcam_size(AppState& state, const VcamSizeSink& sink, uint32_t width, uint32_t height) {
  {
    // The lock covers comparing, changing and saving, so no other settings change slips in
    // between. It is released before the sink runs, which may therefore take the settings lock
    // itself. An unchanged size writes no file.
    auto s = state.settings.lock();
    if (s->vcam_width != width || s->vcam_height != height) {
      s->vcam_width = width;
      s->vcam_height = height;
      save_settings(*s);
    }
  }
  if (sink) sink(width, height);
}

Result<CoreHandle> start_core(EventSink event_sink, PreviewSink preview_sink, VcamSizeSink vcam_size_sink) {
  // Every phone connection holds descriptors; a desktop's default soft limit
  // of 1024 is far below what the system allows.
  raise_open_file_limit();
  std::optional<UnreadableSettings> unreadable;
  Settings settings = load_settings(&unreadable);
  std::string pc_id = load_device_id();

  auto stats = std::make_shared<VideoStats>();
  stats->orientation.set({settings.rotation, settings.mirror, settings.flip});
  stats->vcam_size.set(starting_vcam_size(settings));
  stats->vcam_enabled = settings.vcam_enabled;
  stats->preview_enabled = settings.preview_enabled;
  stats->auto_rotate = settings.auto_rotate;

  auto [video_tx, video_rx] = make_channel<VideoMsg>(kVideoQueue);

  // Bound before any thread starts, so a failure here can simply return.
  auto listener = bind_listener(settings.port);
  if (!listener) return listener.take_error();
  auto bound = listener->local_port();
  if (!bound) return bound.take_error();

  // Copied now because `settings` is moved into the state before the name is advertised.
  const std::string pc_name = settings.pc_name;
  std::string pin = new_pin();

  auto state = std::make_shared<AppState>();
  state->video_tx = std::move(video_tx);
  state->pc_id = pc_id;
  state->video_stats = stats;
  state->event_sink = std::move(event_sink);
  state->settings.set(std::move(settings));
  state->settings_unreadable = std::move(unreadable);
  state->pin.set(std::move(pin));
  state->port.set(*bound);

  // The callback shares ownership of the state, so the state outlives the caller's handle for as
  // long as the callback exists.
  spawn_video_thread(stats, std::move(video_rx), std::move(preview_sink),
                     [state, sink = std::move(vcam_size_sink)](uint32_t w, uint32_t h) {
                       on_vcam_size(*state, sink, w, h);
                     });
  spawn_server(state, std::move(*listener));

  CoreHandle handle{state, std::make_shared<Guarded<std::unique_ptr<Advertiser>>>()};
  auto adv = advertise(pc_name, pc_id, *bound, state->discovery);
  if (adv) {
    handle.mdns->set(std::move(*adv));
  } else {
    // Not fatal: the core runs on with an empty advertiser, and the reason is kept in `discovery`,
    // which the snapshot reports.
    log::lib().warn("mDNS unavailable: {}", adv.error().message());
    state->discovery->set(refused_status(adv.error().message()));
  }
  return handle;
}

}  // namespace tamsorin
