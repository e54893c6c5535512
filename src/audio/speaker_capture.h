#pragma once
// What the PC plays, recorded from the default output device and cut into
// 10 ms chunks of 48 kHz stereo 16-bit PCM for the phone's speaker.
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/resampler.h"
#include "audio/stream_thread.h"

namespace tamsorin {

inline constexpr uint32_t kSpeakerRate = 48000;
inline constexpr uint16_t kSpeakerChannels = 2;
inline constexpr size_t kSpeakerChunkBytes = 1920;  // 480 frames × 2 channels × 2 bytes

// Held only by the capture stream's callbacks and released with the stream.
class CaptureState {
 public:
  CaptureState(uint16_t device_channels, uint32_t device_rate, SpeakerSink sink);

  // Converts samples in the device's format and hands on every full chunk,
  // calling the sink with the lock held.
  void push(std::span<const float> samples);
  void push(std::span<const int16_t> samples);

  size_t pending_bytes() const;

 private:
  mutable std::mutex mu_;
  Resampler resampler_;
  std::vector<uint8_t> pending_;
  SpeakerSink sink_;
};

class SpeakerCapture final : public CaptureSource {
 public:
  // `device_id` is the server's own name of the captured device; `gone` is set
  // when the stream has ended by itself.
  SpeakerCapture(std::string endpoint_name, std::string device_id, StopFlag stop, StopFlag gone);
  ~SpeakerCapture() override;
  std::string name() const override;
  bool current() const override;

 private:
  std::string endpoint_name_;
  std::string device_id_;
  StopFlag stop_;
  StopFlag gone_;
};

}  // namespace tamsorin
