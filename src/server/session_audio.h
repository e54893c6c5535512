#pragma once
// The media session's microphone and capture of the PC's sound. Each
// STREAM_CONFIG says what the phone wants; in between, whenever the sound
// server's output devices change or a stream ends by itself, the thread
// "session-audio" starts again what is wanted and not running, as the next
// STREAM_CONFIG would: a cable made mid-session gets the microphone, and the
// capture follows the default output.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "server/packet.h"
#include "server/records.h"
#include "util/channel.h"

namespace tamsorin {

struct AppState;

// A device that goes usually brings a new default output with it: the session
// waits this long after a change so that one look sees both.
inline constexpr std::chrono::milliseconds kAudioSettle{100};

class SessionAudio {
 public:
  SessionAudio(std::shared_ptr<AppState> state, Sender<Packet> tx);
  ~SessionAudio();
  SessionAudio(const SessionAudio&) = delete;
  SessionAudio& operator=(const SessionAudio&) = delete;

  // Starts or stops the microphone and the capture as `config` and the
  // settings ask, then stores `config` with the devices and their errors in
  // the session's record and tells the page.
  void configure(const StreamConfig& config, bool mic_enabled, bool speaker_enabled, bool speaker_mirror);
  void push_mic(std::span<const uint8_t> payload);
  // Stops the looking, then the microphone, then the capture.
  void stop();

 private:
  struct Wake;
  struct Report {
    std::optional<std::string> mic_device, mic_error, speaker_device, speaker_error;
    bool operator==(const Report&) const = default;
  };
  struct MicWish {
    uint32_t rate;
    uint16_t channels;
  };

  void start_mic();
  void start_capture(bool mirror);
  void set_mic(std::unique_ptr<MicSink> mic);
  void start_looking();
  void look_loop();
  // What a STREAM_CONFIG would do now, without one.
  void follow();
  Report report() const;
  void publish(const StreamConfig* config);

  std::shared_ptr<AppState> state_;
  Sender<Packet> tx_;
  std::shared_ptr<Wake> wake_;
  std::unique_ptr<DeviceWatch> watch_;
  std::thread looker_;
  // Held by whoever starts or stops a stream or publishes the result: the
  // session's thread at a STREAM_CONFIG, or the looker.
  std::mutex ops_mu_;
  // Held for the microphone's pointer, which the session's thread pushes into.
  std::mutex mic_mu_;
  std::optional<MicWish> mic_wish_;
  bool speaker_wish_ = false;
  std::unique_ptr<MicSink> mic_;
  std::unique_ptr<CaptureSource> capture_;
  std::optional<std::string> mic_error_, speaker_error_;
  std::optional<Report> published_;
};

}  // namespace tamsorin
