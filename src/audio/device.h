#pragma once
// The audio device layer: what the two audio roads need of the sound server.
// Output devices are the server's playback devices, named by their friendly
// name; capture of an output device records what it plays. Every call that
// talks to the server gives up after kServerTimeout with kServerTimeoutText.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace tamsorin {

inline constexpr std::chrono::milliseconds kServerTimeout{3000};
inline constexpr const char* kServerTimeoutText = "the audio server did not answer within 3 s";

enum class DeviceSampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8" ... "F64", the names used in messages.
const char* sample_format_name(DeviceSampleFormat f);

struct DeviceFormat {
  uint32_t sample_rate = 0;
  uint16_t channel_count = 0;
  DeviceSampleFormat sample_format = DeviceSampleFormat::F32;
};

// A handle on one output device as the server listed it.
struct AudioDevice {
  std::string id;                   // the server's own name of the device
  std::optional<std::string> name;  // friendly name; none when the server gave none
  std::string monitor;              // the source that records what it plays
  DeviceFormat native;              // its own sample format, rate and channels
};

// The output devices in the server's order.
Result<std::vector<AudioDevice>> list_output_devices();
// The default output device, none when the server has none.
Result<std::optional<AudioDevice>> default_output_device();
// Its friendly name, or a failure.
Result<std::string> device_name(const AudioDevice& device);
// The format our streams use on the device: its rate and channel count with
// 32-bit float samples, which the server converts to whatever the device
// holds, so that no native format is ever unusable.
Result<DeviceFormat> default_output_format(const AudioDevice& device);

struct StreamParams {
  uint16_t channels = 2;
  uint32_t rate = 48000;
  DeviceSampleFormat format = DeviceSampleFormat::F32;
};

// Exactly one data callback, the one matching the stream's sample format, is
// used. Callbacks run on the layer's own thread and must not block.
struct PlaybackCallbacks {
  std::function<void(std::span<int16_t>)> on_i16;  // fill the whole buffer
  std::function<void(std::span<float>)> on_f32;
  std::function<void(const Error&)> on_error;
};

struct CaptureCallbacks {
  std::function<void(std::span<const int16_t>)> on_i16;
  std::function<void(std::span<const float>)> on_f32;
  std::function<void(const Error&)> on_error;
};

// A built stream. Destroying it stops the device; no callback runs after the
// destructor has returned, and the callbacks are released with it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status start() = 0;
};

// Only I16 and F32 streams can be built.
Result<std::unique_ptr<AudioStream>> build_playback_stream(const AudioDevice& device, const StreamParams& params,
                                                           PlaybackCallbacks callbacks);
// Records what `device` plays.
Result<std::unique_ptr<AudioStream>> build_capture_stream(const AudioDevice& device, const StreamParams& params,
                                                          CaptureCallbacks callbacks);

}  // namespace tamsorin
