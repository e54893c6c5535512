#include <pthread.h>
#include <spdlog/fmt/fmt.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "audio/audio.h"
#include "audio/cable.h"
#include "audio/device.h"
#include "audio/texts.h"
#include "util/log.h"

namespace tamsorin {
namespace {

AudioStatus missing_devices() {
  using namespace audio_text;
  AudioStatus st;
  st.mic_detail = kMicDetailMissing;
  st.mic_fix = kFixCable;
  st.speaker_detail = kSpeakerDetailMissing;
  return st;
}

// The questions asked off the callers' threads and the last answer. Each
// question has a number; a caller waits for the one that was running or that
// it started.
struct StatusMonitor {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<AudioStatus> last;
  uint64_t asked = 0;
  uint64_t done = 0;
  bool running = false;
};

// Never destroyed: a question may still run while the process ends.
StatusMonitor& monitor() {
  static auto* m = new StatusMonitor();
  return *m;
}

void ask_server(StatusMonitor& m, uint64_t number) {
  pthread_setname_np(pthread_self(), "audio-status");
  std::optional<AudioStatus> st;
  try {
    st = audio_status();
  } catch (const std::exception& e) {
    log::audio().error("audio status: {}", e.what());
  } catch (...) {
    log::audio().error("audio status: unknown exception");
  }
  {
    std::lock_guard lk(m.mu);
    if (st) m.last = std::move(*st);
    m.done = number;
    m.running = false;
  }
  m.answered.notify_all();
}

}  // namespace

AudioStatus audio_status() {
  using namespace audio_text;
  AudioStatus st = missing_devices();
  if (auto cable = find_cable_device()) {
    auto name = device_name(*cable);
    st.mic_ready = true;
    st.mic_detail = fmt::format(fmt::runtime(kMicDetailFound), name ? *name : std::string());
    st.mic_fix = kFixNone;
  }
  auto out = default_output_device();
  if (out && *out && is_cable_device(**out)) {
    st.speaker_detail = fmt::format(fmt::runtime(kSpeakerDetailCable), *device_name(**out));
  } else if (out && *out) {
    st.speaker_ready = true;
    auto name = device_name(**out);
    if (name) st.speaker_detail = fmt::format(fmt::runtime(kSpeakerDetailFound), *name);
  }
  return st;
}

AudioStatus current_audio_status() {
  StatusMonitor& m = monitor();
  std::unique_lock lk(m.mu);
  if (!m.running) {
    try {
      std::thread(ask_server, std::ref(m), m.asked + 1).detach();
      m.running = true;
      ++m.asked;
    } catch (const std::system_error& e) {
      log::audio().warn("audio status: {}", e.what());
    }
  }
  const uint64_t wanted = m.asked;
  m.answered.wait_for(lk, kStatusWait, [&] { return m.done >= wanted; });
  return m.last ? *m.last : missing_devices();
}

}  // namespace tamsorin
