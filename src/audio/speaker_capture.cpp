#include "audio/speaker_capture.h"

#include <spdlog/fmt/fmt.h>

#include "audio/cable.h"
#include "audio/device.h"
#include "audio/pcm.h"
#include "audio/texts.h"
#include "util/log.h"

namespace tamsorin {

CaptureState::CaptureState(uint16_t device_channels, uint32_t device_rate, SpeakerSink sink)
    : resampler_(device_channels, device_rate, kSpeakerChannels, kSpeakerRate), sink_(std::move(sink)) {
  pending_.reserve(2 * kSpeakerChunkBytes);
}

size_t CaptureState::pending_bytes() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

void CaptureState::push(std::span<const int16_t> samples) {
  std::vector<float> f(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) f[i] = i16_to_f32(samples[i]);
  push(std::span<const float>(f));
}

void CaptureState::push(std::span<const float> samples) {
  std::lock_guard lk(mu_);
  std::vector<float> converted;
  converted.reserve(samples.size());
  resampler_.process(samples, converted);
  for (float x : converted) {
    // Unsigned, so that the shift gives the plain high byte: -1.0 becomes -32767, 0x8001, stored
    // as 01 80.
    const auto v = static_cast<uint16_t>(capture_sample_i16(x));
    pending_.push_back(static_cast<uint8_t>(v & 0xFF));
    pending_.push_back(static_cast<uint8_t>(v >> 8));
  }
  size_t taken = 0;
  // Two and a half chunks pending means two calls of the sink and half a chunk kept for the next
  // push. The sink runs with `mu_` held, so a slow one also holds up pending_bytes().
  while (pending_.size() - taken >= kSpeakerChunkBytes) {
    std::vector<uint8_t> chunk(pending_.begin() + static_cast<ptrdiff_t>(taken),
                               pending_.begin() + static_cast<ptrdiff_t>(taken + kSpeakerChunkBytes));
    taken += kSpeakerChunkBytes;
    if (sink_) sink_(std::move(chunk));
  }
  if (taken) pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(taken));
}

SpeakerCapture::SpeakerCapture(std::string endpoint_name, std::string device_id, StopFlag stop, StopFlag gone)
    : endpoint_name_(std::move(endpoint_name)),
      device_id_(std::move(device_id)),
      stop_(std::move(stop)),
      gone_(std::move(gone)) {}

// Sets the flag and does not wait; blocks may still arrive for a moment, which works because the
// callbacks share ownership of the state.
SpeakerCapture::~SpeakerCapture() { stop_->store(true); }

std::string SpeakerCapture::name() const { return endpoint_name_ + audio_text::kLoopbackSuffix; }

bool SpeakerCapture::current() const {
  if (gone_->load()) return false;
  auto now = default_output_device();
  if (!now) return true;
  return *now && (*now)->id == device_id_;
}

// `mirror` is the speaker_mirror setting; the captured sound is the same
// either way.
Result<std::unique_ptr<CaptureSource>> start_speaker_capture(bool /*mirror*/, SpeakerSink sink, StreamEnded ended) {
  auto found = default_output_device();
  // Without a server there is no output device either; only a server that
  // does not answer in time is told as such.
  if (!found && found.error().message() == kServerTimeoutText) return found.take_error();
  if (!found) {
    log::audio().info(fmt::runtime(audio_text::kNoOutputBecause), found.error().message());
    return Error(audio_text::kNoOutput);
  }
  if (!*found) return Error(audio_text::kNoOutput);
  AudioDevice device = std::move(**found);
  if (is_cable_device(device))
    return Error(fmt::format(fmt::runtime(audio_text::kOutputIsCable), *device_name(device)));
  auto name = device_name(device);
  std::string endpoint = name ? *name : std::string();
  auto format = default_output_format(device);
  if (!format) return format.take_error();

  auto state = std::make_shared<CaptureState>(format->channel_count, format->sample_rate, std::move(sink));
  const StreamParams params{format->channel_count, format->sample_rate, format->sample_format};
  std::string id = device.id;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto stop = start_stream_thread(
      [device = std::move(device), params, state = std::move(state), gone, ended = std::move(ended)]() mutable {
        CaptureCallbacks cb;
        cb.on_i16 = [state](std::span<const int16_t> in) { state->push(in); };
        cb.on_f32 = [state](std::span<const float> in) { state->push(in); };
        cb.on_error = stream_ended_callback(audio_text::kLoopbackWarning, gone, std::move(ended));
        auto stream = build_capture_stream(device, params, std::move(cb));
        state.reset();
        return stream;
      });
  if (!stop) return stop.take_error();
  return std::unique_ptr<CaptureSource>(
      std::make_unique<SpeakerCapture>(std::move(endpoint), std::move(id), std::move(*stop), std::move(gone)));
}

}  // namespace tamsorin
