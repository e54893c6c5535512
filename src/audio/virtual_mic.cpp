#include "audio/virtual_mic.h"

#include <spdlog/fmt/fmt.h>

#include "audio/cable.h"
#include "audio/device.h"
#include "audio/pcm.h"
#include "audio/texts.h"
#include "util/log.h"

namespace tamsorin {

// The cap is a whole number of frames. At 48000 Hz stereo it is 48 * 80 * 2 = 7680 samples; 44100
// Hz counts as 44 per millisecond, giving 7040.
SampleRing::SampleRing(uint32_t device_rate, uint16_t device_channels)
    : cap_(static_cast<size_t>(device_rate / 1000) * kRingMillis * device_channels) {}

size_t SampleRing::size() const {
  std::lock_guard lk(mu_);
  return samples_.size();
}

void SampleRing::append(std::span<const float> samples) {
  std::lock_guard lk(mu_);
  // A block this large replaces the whole content: with a cap of 7680, a block of 10000 loses its
  // first 2320 samples. Cutting it first keeps the deque from growing by the full block.
  if (samples.size() >= cap_) {
    samples_.clear();
    samples_.insert(samples_.end(), samples.end() - static_cast<ptrdiff_t>(cap_), samples.end());
    return;
  }
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  // With a cap of 7680, 7000 held plus 960 new makes 7960, so the oldest 280 go and the delay
  // stays bounded.
  if (samples_.size() > cap_) samples_.erase(samples_.begin(), samples_.begin() + (samples_.size() - cap_));
}

void SampleRing::fill(std::span<float> out) {
  std::lock_guard lk(mu_);
  // A request for 960 with 400 held copies 400, erases them from the ring and pads 560 zeros.
  const size_t n = std::min(out.size(), samples_.size());
  std::copy(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(n), out.begin());
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(n));
  std::fill(out.begin() + static_cast<ptrdiff_t>(n), out.end(), 0.0f);
}

void SampleRing::fill(std::span<int16_t> out) {
  std::lock_guard lk(mu_);
  const size_t n = std::min(out.size(), samples_.size());
  for (size_t i = 0; i < n; ++i) out[i] = playback_sample_i16(samples_[i]);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(n));
  std::fill(out.begin() + static_cast<ptrdiff_t>(n), out.end(), int16_t{0});
}

// Both rate limits are inclusive. Zero channels are not refused here, as start_virtual_mic turns 0
// into 1 first.
Status check_mic_format(uint32_t rate, uint16_t channels) {
  if (rate < kMicMinRate || rate > kMicMaxRate)
    return Error(fmt::format(fmt::runtime(audio_text::kMicRateRefused), rate));
  if (channels > kMicMaxChannels) return Error(fmt::format(fmt::runtime(audio_text::kMicChannelsRefused), channels));
  return {};
}

VirtualMic::VirtualMic(uint16_t phone_channels, uint32_t phone_rate, std::string endpoint_name,
                       std::shared_ptr<SampleRing> ring, StopFlag stop, uint16_t device_channels, uint32_t device_rate,
                       StopFlag gone)
    : resampler_(phone_channels, phone_rate, device_channels, device_rate),
      endpoint_name_(std::move(endpoint_name)),
      ring_(std::move(ring)),
      stop_(std::move(stop)),
      gone_(std::move(gone)) {}

// Only asks for the end: the stream thread drops the stream at its next poll. Until then the
// callbacks keep the ring alive through their own references.
VirtualMic::~VirtualMic() { stop_->store(true); }

void VirtualMic::push(std::span<const uint8_t> payload) {
  // A packet may hold up to 16 MiB; converted whole, that could grow to
  // hundreds of megabytes of floats of which the ring keeps 80 ms. Pieces of
  // 100 ms give the same samples (the converter joins blocks exactly) with
  // bounded memory.
  const size_t frame_bytes = 2 * resampler_.in_channels();
  // At 48000 Hz stereo this is 4800 frames * 4 bytes = 19200 bytes. The minimum of one frame keeps
  // the loop advancing at very low rates.
  const size_t piece = std::max<size_t>(1, resampler_.in_rate() / 10) * frame_bytes;
  while (payload.size() >= frame_bytes) {
    // Cuts to whole frames: 10003 bytes of stereo give 10000, and the last 3 are dropped, not kept
    // for the next packet.
    const auto part = payload.first(std::min(piece, payload.size() - payload.size() % frame_bytes));
    payload = payload.subspan(part.size());
    const std::vector<float> samples = pcm16le_to_f32(part);
    scratch_.clear();
    resampler_.process(samples, scratch_);
    if (!scratch_.empty()) ring_->append(scratch_);
  }
}

Result<std::unique_ptr<MicSink>> start_virtual_mic(uint32_t rate, uint16_t channels, StreamEnded ended) {
  if (channels == 0) channels = 1;
  if (auto s = check_mic_format(rate, channels); !s) return s.take_error();

  std::string why;
  auto found = find_cable_device_checked(&why);
  if (!found) return found.take_error();
  if (!*found) {
    if (!why.empty()) log::audio().info(fmt::runtime(audio_text::kNoCableBecause), why);
    return Error(audio_text::kNoCable);
  }
  AudioDevice device = std::move(**found);
  auto name = device_name(device);
  std::string endpoint = name ? *name : std::string();
  auto format = default_output_format(device);
  if (!format) return format.take_error();

  auto ring = std::make_shared<SampleRing>(format->sample_rate, format->channel_count);
  const StreamParams params{format->channel_count, format->sample_rate, format->sample_format};
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto stop = start_stream_thread([device = std::move(device), params, ring, gone, ended = std::move(ended)]() mutable {
    PlaybackCallbacks cb;
    cb.on_i16 = [ring](std::span<int16_t> out) { ring->fill(out); };
    cb.on_f32 = [ring](std::span<float> out) { ring->fill(out); };
    cb.on_error = stream_ended_callback(audio_text::kMicStreamWarning, gone, std::move(ended));
    auto stream = build_playback_stream(device, params, std::move(cb));
    ring.reset();
    return stream;
  });
  if (!stop) return stop.take_error();
  return std::unique_ptr<MicSink>(std::make_unique<VirtualMic>(channels, rate, std::move(endpoint), std::move(ring),
                                                               std::move(*stop), format->channel_count,
                                                               format->sample_rate, std::move(gone)));
}

}  // namespace tamsorin
