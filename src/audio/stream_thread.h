#pragma once
// The "audio-stream" thread: builds one device stream, starts it, answers its
// starter, then only looks at the stop flag every 50 ms and drops the stream
// once it is set. It is never joined.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "audio/audio.h"
#include "audio/device.h"
#include "util/result.h"

namespace tamsorin {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::milliseconds kStopPoll{50};
// Building and starting each have the server time limit; the starter waits a
// little longer than both together.
inline constexpr std::chrono::milliseconds kStartReplyTimeout = 2 * kServerTimeout + std::chrono::seconds(1);
inline constexpr const char* kStartTimeoutText = "the audio stream did not start within 7 s";
inline constexpr const char* kThreadDiedText = "audio thread died";

using StreamBuilder = std::function<Result<std::unique_ptr<AudioStream>>()>;

// The error callback of a running stream: logs `warning` ("... {}") with the
// error's text, sets `gone` and calls `ended`, if any.
std::function<void(const Error&)> stream_ended_callback(const char* warning, StopFlag gone, StreamEnded ended);

// Runs `build` on a new thread and waits for the start reply. On success the
// stream runs until the returned flag is set. `build` (and all it holds) is
// released on the stream thread, after the stream has been dropped.
Result<StopFlag> start_stream_thread(StreamBuilder build);

}  // namespace tamsorin
