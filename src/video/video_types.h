#pragma once
// What ties the video threads to each other and to the rest of the program:
// the message queue into the video thread, the shared video state, the
// one-picture hand-over to video-out and its signals.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "frame/frame.h"
#include "util/channel.h"
#include "util/guarded.h"
#include "util/result.h"

namespace tamsorin {

inline constexpr size_t kVideoQueue = 12;
// The media session stops handing on non-key frames once this many wait.
inline constexpr size_t kVideoBacklog = 4;
inline constexpr auto kConfigSendLimit = std::chrono::milliseconds(200);

struct VideoMsg {
  struct Config {
    std::vector<uint8_t> data;
  };
  struct Frame {
    std::vector<uint8_t> data;
    bool key = false;
  };
  struct Reset {};
  struct VcamRefresh {};
  struct Shutdown {};
  std::variant<Config, Frame, Reset, VcamRefresh, Shutdown> msg;
};

using VideoSender = Sender<VideoMsg>;
using VideoReceiver = Receiver<VideoMsg>;

struct Orientation {
  uint32_t rotation = 0;
  bool mirror = false;
  bool flip = false;
};

struct VcamSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct VideoStats {
  Guarded<std::optional<std::string>> vcam_device;
  Guarded<std::optional<std::string>> vcam_error;
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> decode_us{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
  Guarded<Orientation> orientation;
  Guarded<VcamSize> vcam_size;
  std::atomic<uint32_t> phone_rotation{0};
  std::atomic<bool> vcam_enabled{true};
  std::atomic<bool> preview_enabled{true};
  std::atomic<bool> keyframe_wanted{false};
  std::atomic<bool> auto_rotate{true};
  std::atomic<bool> screen_share{false};
};

// The newest decoded picture, from the video thread to video-out.
class FrameSlot {
 public:
  explicit FrameSlot(std::shared_ptr<VideoStats> stats) : stats_(std::move(stats)) {}

  void put(I420Frame f) {
    bool replaced;
    {
      std::lock_guard lk(mu_);
      replaced = frame_.has_value();
      frame_ = std::move(f);
    }
    if (replaced) stats_->dropped.fetch_add(1);
    cv_.notify_all();
  }

  // Waits once, at most 100 ms, when empty.
  std::optional<I420Frame> take() {
    std::unique_lock lk(mu_);
    if (!frame_) cv_.wait_for(lk, std::chrono::milliseconds(100));
    std::optional<I420Frame> out = std::move(frame_);
    frame_.reset();
    return out;
  }

  // Wakes a waiting take() at once (shutdown).
  void wake_all() { cv_.notify_all(); }

 private:
  std::shared_ptr<VideoStats> stats_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<I420Frame> frame_;
};

enum class OutSignal : uint8_t { Refresh = 0, Reset = 1, Stop = 2 };

using PreviewSink = std::function<void(std::string)>;
using VcamSizeSink = std::function<void(uint32_t, uint32_t)>;
using SizeCallback = std::function<void(uint32_t, uint32_t)>;

// Starts the detached thread "video", which starts "video-out".
void spawn_video_thread(std::shared_ptr<VideoStats> stats, VideoReceiver rx, PreviewSink preview, SizeCallback on_size);

// The same thread, joinable: it ends after VideoMsg::Shutdown or a closed
// queue, once "video-out" has ended. Fails with "spawn video thread".
Result<std::thread> start_video_thread(std::shared_ptr<VideoStats> stats, VideoReceiver rx, PreviewSink preview,
                                       SizeCallback on_size);

// The body of "video".
void video_thread(std::shared_ptr<VideoStats> stats, VideoReceiver rx, PreviewSink preview, SizeCallback on_size);

}  // namespace tamsorin
