// Device streams, each on a threaded main loop of its own so that dropping one
// stream can never disturb another. The waits for the server are made on our
// own condition variable, with the time limit, outside the loop's lock.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "audio/device.h"
#include "audio/pulse/texts.h"
#include "util/log.h"

namespace tamsorin {
namespace {

// Playback: about 20 ms in the server with requests of 10 ms; capture: 10 ms
// fragments. Left at their defaults the server buffers up to 2 s.
constexpr pa_usec_t kPlaybackTarget = 20000;
constexpr pa_usec_t kPlaybackRequest = 10000;
constexpr pa_usec_t kCaptureFragment = 10000;

// The loop's thread runs the callbacks below with the loop's lock held; the owner's thread runs
// open() and start(). The owner takes that lock to work on the connected context or stream, and
// the callbacks hand states back through `mu_` and `cv_`. The order is: set `play` or `capture`,
// then open(), which leaves the stream corked, then start(). A failed open() needs no cleanup of
// its own, as the destructor takes down whatever was built.
class PulseStream final : public AudioStream {
 public:
  PulseStream(bool playback, const StreamParams& p) : playback_(playback) {
    spec_.format = p.format == DeviceSampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    spec_.rate = p.rate;
    // check_params() has limited the count to PA_CHANNELS_MAX, so the narrowing loses nothing.
    spec_.channels = static_cast<uint8_t>(p.channels);
  }

  ~PulseStream() override {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    if (s_) {
      // Callbacks go first, so that the disconnects below are not reported as failures and nothing
      // calls into an object being destroyed.
      pa_stream_set_state_callback(s_, nullptr, nullptr);
      pa_stream_set_write_callback(s_, nullptr, nullptr);
      pa_stream_set_read_callback(s_, nullptr, nullptr);
      pa_stream_disconnect(s_);
      pa_stream_unref(s_);
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_unlock(ml_);
    // Stopping waits for the loop's thread, which may need the lock to finish, so the lock is
    // released first.
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  PlaybackCallbacks play;
  CaptureCallbacks capture;

  Status open(const std::string& device) {
    if (!pa_sample_spec_valid(&spec_)) return Error("the stream format is not valid");
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return Error("out of memory");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), pulse::kClientName);
    if (!ctx_) return Error("out of memory");
    pa_context_set_state_callback(ctx_, on_context_state, this);
    // Named before it starts: once it runs, naming it renames the calling
    // thread (the "audio-stream" thread) instead.
    pa_threaded_mainloop_set_name(ml_, "audio-pulse");
    if (pa_threaded_mainloop_start(ml_) < 0) return Error("cannot start the audio loop");

    const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    pa_threaded_mainloop_lock(ml_);
    const int rc = pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_unlock(ml_);
    if (rc < 0) return Error(std::string(pulse::kCannotReach) + ": " + error_text());
    // Ends on a bad state too, so a refused connection fails at once and not at the deadline. The
    // same deadline covers the stream's connection below.
    if (!wait_until(deadline, [&] { return ctx_state_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(ctx_state_); }))
      return Error(kServerTimeoutText);
    if (ctx_state_ != PA_CONTEXT_READY) return Error(std::string(pulse::kCannotReach) + ": " + error_text());

    // Set before the stream exists, since on_write() and deliver() divide by them on the loop's
    // thread.
    frame_bytes_ = pa_frame_size(&spec_);
    sample_bytes_ = pa_sample_size(&spec_);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    if (playback_) {
      // At 48000 Hz with two float channels a frame is 8 bytes, so 20 ms is 960 frames or 7680
      // bytes, and the 10 ms request is 3840.
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackTarget, &spec_));
      attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackRequest, &spec_));
    } else {
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kCaptureFragment, &spec_));
    }
    // Corked so that no sound runs before start(); DONT_MOVE keeps the stream on the device it was
    // opened for, even when the server would move it.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    pa_threaded_mainloop_lock(ml_);
    s_ = pa_stream_new(ctx_, playback_ ? "Tamsorin microphone" : "Tamsorin speaker", &spec_, nullptr);
    int crc = -1;
    if (s_) {
      pa_stream_set_state_callback(s_, on_stream_state, this);
      if (playback_) {
        pa_stream_set_write_callback(s_, on_write, this);
        crc = pa_stream_connect_playback(s_, device.c_str(), &attr, flags, nullptr, nullptr);
      } else {
        pa_stream_set_read_callback(s_, on_read, this);
        crc = pa_stream_connect_record(s_, device.c_str(), &attr, flags);
      }
    }
    pa_threaded_mainloop_unlock(ml_);
    if (crc < 0) return Error(error_text());
    if (!wait_until(deadline, [&] { return s_state_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s_state_); }))
      return Error(kServerTimeoutText);
    if (s_state_ != PA_STREAM_READY) return Error(error_text());
    return {};
  }

  Status start() override {
    const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    {
      std::lock_guard lk(mu_);
      // Cleared before the request goes out; afterwards the answer could already be there and
      // would be wiped.
      uncorked_ = 0;
    }
    pa_threaded_mainloop_lock(ml_);
    pa_operation* op = pa_stream_cork(s_, 0, on_uncorked, this);
    pa_threaded_mainloop_unlock(ml_);
    if (!op) return Error(error_text());
    // A stream that dies may give no answer, so its state ends the wait as well; `uncorked_` is
    // then not 1 and start() fails.
    const bool answered = wait_until(deadline, [&] { return uncorked_ != 0 || !PA_STREAM_IS_GOOD(s_state_); });
    pa_threaded_mainloop_lock(ml_);
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(ml_);
    if (!answered) return Error(kServerTimeoutText);
    if (uncorked_ != 1) return Error(error_text());
    // Until here a failure is the return value of open() or start(); from now on report() passes
    // it to on_error.
    started_ = true;
    return {};
  }

 private:
  std::string error_text() {
    pa_threaded_mainloop_lock(ml_);
    std::string t = pa_strerror(pa_context_errno(ctx_));
    pa_threaded_mainloop_unlock(ml_);
    return t;
  }

  template <class Pred>
  bool wait_until(std::chrono::steady_clock::time_point deadline, Pred pred) {
    std::unique_lock lk(mu_);
    // The callbacks change the states under `mu_`, so no change can fall between the test of
    // `pred` and the sleep. The loop's lock must not be held here, or the callbacks could not run.
    return cv_.wait_until(lk, deadline, pred);
  }

  void notify() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  // A running stream that fails is reported once; the owner is not told.
  void report(pa_context* c) {
    // A lost connection can fail both the context and the stream; the exchange lets only the first
    // through. The error is read directly because error_text() takes the loop's lock, which the
    // loop's own thread must not do.
    if (!started_ || reported_.exchange(true)) return;
    Error e(pa_strerror(pa_context_errno(c)));
    auto& cb = playback_ ? play.on_error : capture.on_error;
    if (cb) cb(e);
  }

  static void on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    {
      std::lock_guard lk(self->mu_);
      self->ctx_state_ = pa_context_get_state(c);
    }
    self->cv_.notify_all();
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->report(c);
  }

  static void on_stream_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    {
      std::lock_guard lk(self->mu_);
      self->s_state_ = pa_stream_get_state(s);
    }
    self->cv_.notify_all();
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->report(pa_stream_get_context(s));
  }

  static void on_uncorked(pa_stream*, int success, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    {
      std::lock_guard lk(self->mu_);
      // 0 means no answer yet, 1 done, -1 refused.
      self->uncorked_ = success ? 1 : -1;
    }
    self->cv_.notify_all();
  }

  static void on_write(pa_stream* s, size_t nbytes, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    // The server library may grant less than was asked for, so this goes on until the request is
    // met: if 4096 of 7680 bytes are granted, the next pass asks for 3584.
    while (nbytes >= self->frame_bytes_) {
      void* buf = nullptr;
      size_t n = nbytes;
      if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf) return;
      // pa_stream_write() takes whole frames only; a block too small for one is given back, as a
      // begun write must be finished or cancelled.
      n -= n % self->frame_bytes_;
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      self->fill(buf, n);
      pa_stream_write(s, buf, n, nullptr, 0, PA_SEEK_RELATIVE);
      nbytes -= n;
    }
  }

  void fill(void* buf, size_t n) {
    // Without a callback the block is zeroed, which is silence in both formats; left alone it
    // would play whatever the memory held.
    if (spec_.format == PA_SAMPLE_S16LE) {
      std::span<int16_t> out(static_cast<int16_t*>(buf), n / sizeof(int16_t));
      if (play.on_i16)
        play.on_i16(out);
      else
        std::memset(buf, 0, n);
    } else {
      std::span<float> out(static_cast<float*>(buf), n / sizeof(float));
      if (play.on_f32)
        play.on_f32(out);
      else
        std::memset(buf, 0, n);
    }
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    // Takes every queued fragment, not just one. The data is valid until pa_stream_drop(), so
    // deliver() must be done with it before.
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // A hole (no data) is skipped but must still be dropped.
      if (data) self->deliver(data, n);
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, size_t n) {
    // Whole samples only: 10 bytes of float data become 8, two samples.
    n -= n % sample_bytes_;
    if (n == 0) return;
    // Blocks from the server are aligned in practice; copy when one is not.
    const bool aligned = reinterpret_cast<uintptr_t>(data) % sample_bytes_ == 0;
    if (!aligned) {
      if (bounce_.size() < n) bounce_.resize(n);
      std::memcpy(bounce_.data(), data, n);
      data = bounce_.data();
    }
    if (spec_.format == PA_SAMPLE_S16LE) {
      if (capture.on_i16) capture.on_i16({static_cast<const int16_t*>(data), n / sizeof(int16_t)});
    } else {
      if (capture.on_f32) capture.on_f32({static_cast<const float*>(data), n / sizeof(float)});
    }
  }

  bool playback_;
  pa_sample_spec spec_{};
  size_t frame_bytes_ = 1;
  size_t sample_bytes_ = 1;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* s_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  // Atomic because open() and start() also read the states without `mu_` once a wait is over.
  std::atomic<pa_context_state_t> ctx_state_{PA_CONTEXT_UNCONNECTED};
  std::atomic<pa_stream_state_t> s_state_{PA_STREAM_UNCONNECTED};
  std::atomic<int> uncorked_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> reported_{false};
  std::vector<uint8_t> bounce_;
};

Status check_params(const StreamParams& p) {
  // Has to pass before the constructor runs, which would turn any other format into float and cut
  // the channel count to 8 bits.
  if (p.format != DeviceSampleFormat::I16 && p.format != DeviceSampleFormat::F32)
    return Error(std::string("unsupported sample format ") + sample_format_name(p.format));
  if (p.channels < 1 || p.channels > PA_CHANNELS_MAX) return Error("unsupported channel count");
  return {};
}

}  // namespace

Result<std::unique_ptr<AudioStream>> build_playback_stream(const AudioDevice& device, const StreamParams& params,
                                                           PlaybackCallbacks callbacks) {
  if (auto s = check_params(params); !s) return s.take_error();
  auto stream = std::make_unique<PulseStream>(true, params);
  stream->play = std::move(callbacks);
  // The callbacks are in place by now, because the server may ask for data while open() is still
  // running.
  if (auto s = stream->open(device.id); !s) return s.take_error();
  return std::unique_ptr<AudioStream>(std::move(stream));
}

Result<std::unique_ptr<AudioStream>> build_capture_stream(const AudioDevice& device, const StreamParams& params,
                                                          CaptureCallbacks callbacks) {
  if (auto s = check_params(params); !s) return s.take_error();
  if (device.monitor.empty()) return Error("the device cannot be recorded");
  auto stream = std::make_unique<PulseStream>(false, params);
  stream->capture = std::move(callbacks);
  if (auto s = stream->open(device.monitor); !s) return s.take_error();
  return std::unique_ptr<AudioStream>(std::move(stream));
}

}  // namespace tamsorin
