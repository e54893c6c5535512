/*
 * Runs video-out, or the whole video thread, on a thread of its own against a fake camera.
 * Pictures enter OutRig through a slot and its commands through a channel, while VideoRig takes
 * everything as messages in a queue. Results come back through shared stats, the fake camera and
 * callbacks that lock before they store, and a test polls for them with a time limit. Each rig
 * stops and joins its thread before its members go.
 */
#pragma once
// The video threads as the program runs them, with the test camera library
// found beside the test programs: helpers to wait for what they do.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/placeholder.h"
#include "frame/rgb.h"
#include "unit/video/fakecam.h"
#include "video/video_out.h"
#include "video/video_types.h"

namespace tamsorin::test {

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the limit, for a condition that came true during the final sleep or while
  // the machine was busy.
  return cond();
}

struct Previews {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::chrono::steady_clock::time_point> at;
  size_t count() {
    std::lock_guard lk(mu);
    return texts.size();
  }
  PreviewSink sink() {
    // The callback keeps a pointer to this object, so it must neither move nor go away while the
    // thread runs. Text and time are added under one lock, which keeps their indexes in step.
    return [this](std::string t) {
      std::lock_guard lk(mu);
      texts.push_back(std::move(t));
      at.push_back(std::chrono::steady_clock::now());
    };
  }
};

inline std::shared_ptr<VideoStats> fresh_stats(uint32_t w = 1280, uint32_t h = 720) {
  auto s = std::make_shared<VideoStats>();
  s->vcam_size.set({w, h});
  s->vcam_enabled = true;
  s->preview_enabled = true;
  s->auto_rotate = false;
  return s;
}

// True when the camera's last picture is the idle picture of its size.
inline bool camera_shows_idle(const FakeCam& fake) {
  auto pic = fake.last();
  // Width zero means that no picture has been sent yet, so there is no size to make an idle
  // picture for.
  if (pic.width == 0) return false;
  std::vector<uint8_t> want;
  to_rgb24(placeholder_frame(uint64_t(pic.width), uint64_t(pic.height)), want, true);
  return want == pic.bgr;
}

// video-out alone, fed through its slot.
struct OutRig {
  explicit OutRig(std::shared_ptr<VideoStats> s = fresh_stats()) : stats(std::move(s)) {
    slot = std::make_shared<FrameSlot>(stats);
    auto [tx, rx] = make_unbounded_channel<OutSignal>();
    signals = std::move(tx);
    // Started last, when the slot and the signal sender are in place. The lambda is mutable
    // because the captured receiver is moved on into the thread function.
    thread = std::thread([this, rx = std::move(rx)]() mutable {
      video_output_thread(stats, slot, std::move(rx), previews.sink(), [this](uint32_t w, uint32_t h) {
        std::lock_guard lk(mu);
        sizes.emplace_back(w, h);
      });
    });
  }
  ~OutRig() { stop(); }
  void stop() {
    // Tests call stop themselves and the destructor calls it again; the second call ends here.
    if (!thread.joinable()) return;
    // The signal goes in before the wake-up. The other way round, the thread could wake, find
    // nothing and sleep on.
    signals.try_send(OutSignal::Stop);
    slot->wake_all();
    thread.join();
  }

  // Declared first, so the fake camera is there before the thread starts and is destroyed after
  // the other members.
  FakeCam fake;
  std::shared_ptr<VideoStats> stats;
  std::shared_ptr<FrameSlot> slot;
  Sender<OutSignal> signals;
  Previews previews;
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::thread thread;
};

// The video thread (which starts video-out), fed through its queue.
struct VideoRig {
  explicit VideoRig(std::shared_ptr<VideoStats> s = fresh_stats()) : stats(std::move(s)) {
    auto [t, r] = make_channel<VideoMsg>(kVideoQueue);
    tx = std::move(t);
    auto th = start_video_thread(stats, std::move(r), previews.sink(), [](uint32_t, uint32_t) {});
    // If the thread could not be started, the member stays empty and stop has nothing to join.
    if (th) thread = std::move(*th);
  }
  ~VideoRig() { stop(); }
  void send(VideoMsg m) { tx.send(std::move(m)); }
  void config(const std::vector<uint8_t>& c) { send({VideoMsg::Config{c}}); }
  void frame(const std::vector<uint8_t>& d, bool key) { send({VideoMsg::Frame{d, key}}); }
  void stop() {
    if (!thread.joinable()) return;
    tx.try_send(VideoMsg{VideoMsg::Shutdown{}});
    thread.join();
  }

  FakeCam fake;
  std::shared_ptr<VideoStats> stats;
  VideoSender tx;
  Previews previews;
  std::thread thread;
};

}  // namespace tamsorin::test
