#pragma once
// What the media session holds of the audio road: the virtual microphone fed
// by the phone, the capture of the PC's sound for the phone's speaker, and the
// audio status of the state snapshot.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace tamsorin {

// Called at most once, on the sound server layer's own thread, when a running
// stream ends by itself (its device went away, the server broke off); must
// not block.
using StreamEnded = std::function<void()>;

// A running virtual microphone; destroying it stops its stream within ~50 ms.
class MicSink {
 public:
  virtual ~MicSink() = default;
  // One MIC_AUDIO payload: 16-bit little-endian PCM at the stream's rate and
  // channel count (an odd last byte is ignored). Never blocks for long.
  virtual void push(std::span<const uint8_t> payload) = 0;
  virtual std::string name() const = 0;
  // True once its stream has ended by itself: what it is given is heard no more.
  virtual bool ended() const = 0;
};

// Receives each 1,920-byte chunk (10 ms of 48 kHz stereo s16le) of captured PC
// sound; must not block.
using SpeakerSink = std::function<void(std::vector<uint8_t>)>;

// A running capture of the PC's sound; destroying it stops it within ~50 ms.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual std::string name() const = 0;  // "{device} (loopback)"
  // False once its stream has ended by itself or when the default output is
  // another device now; a server that cannot be asked leaves it current. Asks
  // the server, waiting for it up to its time limit.
  virtual bool current() const = 0;
};

Result<std::unique_ptr<MicSink>> start_virtual_mic(uint32_t rate, uint16_t channels, StreamEnded ended = {});
Result<std::unique_ptr<CaptureSource>> start_speaker_capture(bool mirror, SpeakerSink sink, StreamEnded ended = {});

// Calls `changed` on a thread of its own whenever an output device comes or
// goes or the default output changes, and when the sound server answers again
// after a break; `changed` must not block. A server that is not there yet is
// looked for again every second. Watches until destroyed.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};
Result<std::unique_ptr<DeviceWatch>> watch_output_devices(std::function<void()> changed);

struct AudioStatus {
  bool mic_ready = false;
  std::string mic_detail;
  std::string mic_fix;
  bool speaker_ready = false;
  std::string speaker_detail;
  bool operator==(const AudioStatus&) const = default;
};

// Asks the sound server afresh; may wait for it up to its time limit.
AudioStatus audio_status();

// How often the asker behind current_audio_status asks afresh on its own.
inline constexpr std::chrono::milliseconds kStatusRefresh{2000};

// The status for callers that must never wait on the sound server, such as
// the window's thread: the last status that one long-lived asker thread
// found (the status of missing devices before its first answer). Each call
// also wakes the asker, so the next call sees the devices as they are now.
AudioStatus current_audio_status();

// Asks the server afresh on the caller's thread (waiting for it up to its time
// limit) and makes the answer the status current_audio_status gives: for a
// caller off the window's thread that has just changed the devices.
AudioStatus refresh_audio_status();

}  // namespace tamsorin
