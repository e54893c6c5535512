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

// The status the window reads, kept current by one long-lived asker: a
// reader takes the last answer and wakes the asker, and never waits for it.
struct StatusKeeper {
  std::mutex mu;
  std::condition_variable wake;
  std::optional<AudioStatus> last;
  bool wanted = false;
  bool started = false;
  // Questions are numbered as they start; an answer older than the one kept
  // (a slow question overtaken by a refresh) is dropped.
  uint64_t asked = 0;
  uint64_t kept = 0;
};

// Never destroyed: the asker may still be waiting on the server while the
// process ends.
StatusKeeper& keeper() {
  static auto* k = new StatusKeeper();
  return *k;
}

// Asks the server on this thread, with no lock held, and keeps the answer
// unless a later question already answered.
void ask_and_keep(StatusKeeper& k) {
  uint64_t number = 0;
  {
    std::lock_guard lk(k.mu);
    number = ++k.asked;
  }
  std::optional<AudioStatus> st;
  try {
    st = audio_status();
  } catch (const std::exception& e) {
    log::audio().error("audio status: {}", e.what());
  } catch (...) {
    log::audio().error("audio status: unknown exception");
  }
  std::lock_guard lk(k.mu);
  if (st && number > k.kept) {
    k.last = std::move(*st);
    k.kept = number;
  }
}

void asker(StatusKeeper& k) {
  pthread_setname_np(pthread_self(), "audio-status");
  for (;;) {
    {
      std::unique_lock lk(k.mu);
      // Woken by a reader, and on its own now and then, so that a device
      // plugged in meanwhile shows without a second look.
      k.wake.wait_for(lk, kStatusRefresh, [&] { return k.wanted; });
      k.wanted = false;
    }
    ask_and_keep(k);  // a stuck server holds up only this thread
  }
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
  StatusKeeper& k = keeper();
  std::lock_guard lk(k.mu);
  if (!k.started) {
    try {
      std::thread(asker, std::ref(k)).detach();
      k.started = true;
    } catch (const std::system_error& e) {
      log::audio().warn("audio status: {}", e.what());
    }
  }
  k.wanted = true;
  k.wake.notify_one();
  return k.last ? *k.last : missing_devices();
}

AudioStatus refresh_audio_status() {
  StatusKeeper& k = keeper();
  ask_and_keep(k);
  std::lock_guard lk(k.mu);
  return k.last ? *k.last : missing_devices();
}

}  // namespace tamsorin
