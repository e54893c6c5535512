#pragma once
// The phone's microphone played into the cable: a ring of at most 80 ms of
// samples between the pushing session thread and the device's callback.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/resampler.h"
#include "audio/stream_thread.h"

namespace tamsorin {

inline constexpr uint32_t kMicMinRate = 8000;
inline constexpr uint32_t kMicMaxRate = 192000;
inline constexpr uint16_t kMicMaxChannels = 8;
inline constexpr size_t kRingMillis = 80;

// Interleaved float samples in the device's layout.
class SampleRing {
 public:
  SampleRing(uint32_t device_rate, uint16_t device_channels);

  // Appends at the back, then drops the oldest samples beyond the cap.
  void append(std::span<const float> samples);
  // Fills every slot with the oldest sample, or 0 once the ring is dry.
  void fill(std::span<float> out);
  void fill(std::span<int16_t> out);

  size_t cap() const { return cap_; }
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<float> samples_;
  size_t cap_;
};

// Fails with a clear text for a rate or channel count no phone sends, which
// would otherwise make the converter loop forever or allocate without bound.
Status check_mic_format(uint32_t rate, uint16_t channels);

class VirtualMic final : public MicSink {
 public:
  // `gone` is set when the stream has ended by itself.
  VirtualMic(uint16_t phone_channels, uint32_t phone_rate, std::string endpoint_name, std::shared_ptr<SampleRing> ring,
             StopFlag stop, uint16_t device_channels, uint32_t device_rate, StopFlag gone);
  ~VirtualMic() override;

  void push(std::span<const uint8_t> payload) override;
  std::string name() const override { return endpoint_name_; }
  bool ended() const override { return gone_->load(); }

 private:
  Resampler resampler_;
  std::string endpoint_name_;
  std::vector<float> scratch_;
  std::shared_ptr<SampleRing> ring_;
  StopFlag stop_;
  StopFlag gone_;
};

}  // namespace tamsorin
