// The watch on the server's output devices: a connection of its own, on a
// thread of its own, that hears the server's notices of sinks coming and going
// and of a new default sink.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/audio.h"
#include "audio/pulse/texts.h"
#include "util/log.h"

namespace tamsorin {
namespace {

constexpr auto kRetryEvery = std::chrono::seconds(1);

class PulseWatch final : public DeviceWatch {
 public:
  explicit PulseWatch(std::function<void()> changed) : changed_(std::move(changed)) {}

  ~PulseWatch() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      if (ml_) pa_mainloop_wakeup(ml_);
    }
    idle_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "audio-watch");
      run();
    });
  }

 private:
  bool stopping() {
    std::lock_guard lk(mu_);
    return stop_;
  }

  void run() {
    while (!stopping()) {
      watch_once();
      std::unique_lock lk(mu_);
      idle_.wait_for(lk, kRetryEvery, [&] { return stop_; });
    }
  }

  // One connection, until it breaks or the watch stops.
  void watch_once() {
    pa_mainloop* ml = pa_mainloop_new();
    if (!ml) return;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), pulse::kClientName);
    {
      std::lock_guard lk(mu_);
      ml_ = ml;
    }
    bool subscribed = false;
    if (ctx) {
      pa_context_set_subscribe_callback(ctx, on_event, this);
      if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (!stopping()) {
          const auto st = pa_context_get_state(ctx);
          if (!PA_CONTEXT_IS_GOOD(st)) break;
          if (st == PA_CONTEXT_READY && !subscribed) {
            subscribed = true;
            // Sinks and the server: a sink's monitor comes and goes with it.
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = pa_context_subscribe(ctx, mask, on_subscribed, this)) pa_operation_unref(op);
          }
          if (pa_mainloop_iterate(ml, 1, nullptr) < 0) break;
        }
      }
    }
    {
      std::lock_guard lk(mu_);
      ml_ = nullptr;
    }
    if (ctx) {
      pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_mainloop_free(ml);
  }

  // What changed before the server heard the subscription (since the
  // starter's own look, or while the server was away) is told once.
  static void on_subscribed(pa_context*, int success, void* ud) {
    if (success) static_cast<PulseWatch*>(ud)->changed_();
  }

  static void on_event(pa_context*, pa_subscription_event_type_t t, uint32_t, void* ud) {
    auto* self = static_cast<PulseWatch*>(ud);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A sink's own changes (volume, running or idle) are not a new device.
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_CHANGE) return;
    self->changed_();
  }

  std::function<void()> changed_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool stop_ = false;
  pa_mainloop* ml_ = nullptr;  // the running connection's loop, for the wake-up
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DeviceWatch>> watch_output_devices(std::function<void()> changed) {
  auto watch = std::make_unique<PulseWatch>(std::move(changed));
  try {
    watch->start();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return std::unique_ptr<DeviceWatch>(std::move(watch));
}

}  // namespace tamsorin
