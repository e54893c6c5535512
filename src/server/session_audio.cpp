#include "server/session_audio.h"

#include <pthread.h>

#include <condition_variable>
#include <system_error>

#include "lib/app_state.h"
#include "server/session.h"
#include "util/log.h"

namespace tamsorin {

// Shared with the callbacks of the watch and of the streams, which may still
// run for a moment after the session has let go of them.
struct SessionAudio::Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool dirty = false;
  bool stop = false;

  void poke() {
    {
      std::lock_guard lk(mu);
      dirty = true;
    }
    cv.notify_all();
  }
};

SessionAudio::SessionAudio(std::shared_ptr<AppState> state, Sender<Packet> tx)
    : state_(std::move(state)), tx_(std::move(tx)), wake_(std::make_shared<Wake>()) {}

SessionAudio::~SessionAudio() { stop(); }

void SessionAudio::stop() {
  {
    std::lock_guard lk(wake_->mu);
    wake_->stop = true;
  }
  wake_->cv.notify_all();
  if (looker_.joinable()) looker_.join();
  watch_.reset();
  set_mic(nullptr);
  capture_.reset();
  tx_ = Sender<Packet>();
}

void SessionAudio::push_mic(std::span<const uint8_t> payload) {
  std::lock_guard lk(mic_mu_);
  if (mic_) mic_->push(payload);
}

void SessionAudio::set_mic(std::unique_ptr<MicSink> mic) {
  std::unique_ptr<MicSink> old;
  {
    std::lock_guard lk(mic_mu_);
    old = std::exchange(mic_, std::move(mic));
  }
}

void SessionAudio::start_mic() {
  auto m = start_virtual_mic(mic_wish_->rate, mic_wish_->channels, [wake = wake_] { wake->poke(); });
  if (m) {
    set_mic(std::move(*m));
    mic_error_.reset();
  } else {
    mic_error_ = m.error().message();
  }
}

void SessionAudio::start_capture(bool mirror) {
  auto c = start_speaker_capture(mirror, speaker_packet_sink(tx_), [wake = wake_] { wake->poke(); });
  if (c) {
    capture_ = std::move(*c);
    speaker_error_.reset();
  } else {
    speaker_error_ = c.error().message();
  }
}

void SessionAudio::configure(const StreamConfig& config, bool mic_enabled, bool speaker_enabled,
                             bool speaker_mirror) {
  std::lock_guard ops(ops_mu_);
  mic_error_.reset();
  if (mic_enabled && config.mic.enabled) {
    mic_wish_ = MicWish{config.mic.rate, config.mic.channels};
    if (!mic_) start_mic();
  } else {
    mic_wish_.reset();
    set_mic(nullptr);
  }
  speaker_error_.reset();
  speaker_wish_ = speaker_enabled && config.speaker.enabled;
  if (speaker_wish_) {
    if (!capture_) start_capture(speaker_mirror);
  } else {
    capture_.reset();
  }
  publish(&config);
  if (mic_wish_ || speaker_wish_) start_looking();
}

void SessionAudio::start_looking() {
  if (looker_.joinable()) return;
  try {
    looker_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "session-audio");
      look_loop();
    });
  } catch (const std::system_error& e) {
    log::audio().warn("session audio: {}", e.what());
    return;
  }
  auto w = watch_output_devices([wake = wake_] { wake->poke(); });
  if (w)
    watch_ = std::move(*w);
  else
    log::audio().warn("session audio: the sound server's devices are not watched: {}", w.error().message());
}

void SessionAudio::look_loop() {
  for (;;) {
    {
      std::unique_lock lk(wake_->mu);
      wake_->cv.wait(lk, [&] { return wake_->stop || wake_->dirty; });
      if (wake_->stop) return;
      wake_->cv.wait_for(lk, kAudioSettle, [&] { return wake_->stop; });
      if (wake_->stop) return;
      wake_->dirty = false;
    }
    follow();
  }
}

void SessionAudio::follow() {
  bool mic_enabled, speaker_enabled, speaker_mirror;
  {
    auto s = state_->settings.lock();
    mic_enabled = s->mic_enabled;
    speaker_enabled = s->speaker_enabled;
    speaker_mirror = s->speaker_mirror;
  }
  std::lock_guard ops(ops_mu_);
  if (mic_ && mic_->ended()) set_mic(nullptr);
  if (mic_wish_ && mic_enabled && !mic_) start_mic();
  if (capture_ && !capture_->current()) capture_.reset();
  if (speaker_wish_ && speaker_enabled && !capture_) start_capture(speaker_mirror);
  if (report() == published_) return;
  // The page reads the devices' status again when it hears of the session.
  (void)refresh_audio_status();
  publish(nullptr);
}

SessionAudio::Report SessionAudio::report() const {
  Report r;
  if (mic_) r.mic_device = mic_->name();
  r.mic_error = mic_error_;
  if (capture_) r.speaker_device = capture_->name();
  r.speaker_error = speaker_error_;
  return r;
}

void SessionAudio::publish(const StreamConfig* config) {
  Report r = report();
  std::optional<SessionInfo> copy;
  {
    auto s = state_->session.lock();
    if (*s) {
      if (config) (*s)->config = *config;
      (*s)->mic_device = r.mic_device;
      (*s)->mic_error = r.mic_error;
      (*s)->speaker_device = r.speaker_device;
      (*s)->speaker_error = r.speaker_error;
      copy = **s;
    }
  }
  published_ = std::move(r);
  if (copy) state_->emit(UiEvent{UiEvent::Session{std::move(copy)}});
}

}  // namespace tamsorin
