/*
 * Turns decoded pictures into 16:9 output for the camera and the preview. Each pass of the loop
 * handles one waiting signal or else waits briefly on the shared slot, then turns, scales and
 * sends the picture it finds. When pictures stop, the same loop feeds the camera a placeholder.
 * Settings and counters pass through the shared VideoStats; the loop's other state belongs to its
 * own thread.
 */
#include "video/video_out.h"

#include <algorithm>
#include <exception>

#include "frame/fit.h"
#include "frame/placeholder.h"
#include "frame/preview.h"
#include "frame/rotate.h"
#include "frame/scale.h"
#include "platform/clock.h"
#include "util/log.h"
#include "video/vcam_sink.h"

namespace tamsorin {

std::pair<uint64_t, uint64_t> output_size(uint64_t w, uint64_t h) {
  uint64_t m = std::max(w, h);
  if (m < 641) m = 640;
  if (m >= 3840) m = 3840;
  // The mask keeps bits 5 to 11, so the upper limit must come first: 4096 would become 0 here. A
  // multiple of 32 also makes the height exact and even: 1000 x 700 gives 992 x 558.
  const uint64_t width = m & 0xFE0;
  return {width, width * 9 / 16};
}

uint32_t picture_angle(uint32_t rotation, bool auto_rotate, uint32_t phone_rotation) {
  // For example, 270 plus a phone rotation of 180 is 450, which gives 90.
  return uint32_t(rotation + (auto_rotate ? phone_rotation : 0u)) % 360;
}

I420Frame output_picture(I420Frame picture, uint32_t angle, bool mirror, bool flip, bool screen) {
  I420Frame turned = rotate_frame(std::move(picture), angle, mirror, flip);
  const auto [w, h] = output_size(turned.width, turned.height);
  if (turned.width == w && turned.height == h) return turned;
  return screen ? fit_blurred(turned, w, h) : scale_cover(turned, w, h);
}

namespace {

class VideoOut {
 public:
  VideoOut(std::shared_ptr<VideoStats> stats, std::shared_ptr<FrameSlot> slot, Receiver<OutSignal> signals,
           PreviewSink preview, SizeCallback on_size, CameraOpener open)
      : stats_(std::move(stats)),
        slot_(std::move(slot)),
        signals_(std::move(signals)),
        preview_(std::move(preview)),
        sink_(stats_, std::move(on_size), std::move(open)) {
    const VcamSize s = stats_->vcam_size.get();
    start_size_ = {s.width, s.height};
    idle_frame_ = placeholder_frame(start_size_.first, start_size_.second);
    // Long past, so that the first preview and the first idle check pass at once.
    const MonoTime past = mono_now() - std::chrono::seconds(10);
    last_frame_at_ = last_preview_at_ = last_idle_at_ = past;
  }

  void run() {
    for (;;) {
      try {
        if (!pass()) return;
      } catch (const std::exception& e) {
        log::video().error("video-out: {}", e.what());
      } catch (...) {
        log::video().error("video-out: unknown failure");
      }
    }
  }

 private:
  // Asking tick() for the open camera's own size leaves that camera as it is, so a refresh or an
  // idle pass never resizes it.
  std::pair<uint64_t, uint64_t> tick_size() const {
    if (auto* cam = sink_.camera()) return cam->size();
    return start_size_;
  }

  // One pass of the loop; false once told to stop.
  bool pass() {
    if (auto sig = signals_.try_recv()) {
      switch (*sig) {
        case OutSignal::Refresh: {
          // Otherwise a refresh soon after the last try would be held back by the 3 s retry wait
          // in tick().
          sink_.last_attempt.reset();
          auto [w, h] = tick_size();
          sink_.tick(w, h);
          return true;
        }
        case OutSignal::Stop:
          return false;
        default:
          // Reset lands here: the placeholder may then follow without waiting out the grace time.
          live_ = false;
          return true;
      }
    }

    if (auto picture = slot_->take()) {
      // A picture without pixels (below 2 x 2) has nothing to show.
      if (has_pixels(*picture)) show(std::move(*picture));
    }

    // Short gaps keep the last picture: 800 ms after it the pass ends here, after 1600 ms the
    // placeholder takes over.
    if (live_ && since(last_frame_at_) <= kLiveGrace) return true;

    if (since(last_idle_at_) < kIdleInterval) return true;
    last_idle_at_ = mono_now();
    auto [tw, th] = tick_size();
    sink_.tick(tw, th);
    if (auto* cam = sink_.camera()) {
      auto [cw, ch] = cam->size();
      if (cw != idle_frame_.width || ch != idle_frame_.height) idle_frame_ = placeholder_frame(cw, ch);
    }
    sink_.push(idle_frame_);
    return true;
  }

  void show(I420Frame picture) {
    const Orientation o = stats_->orientation.get();
    const uint32_t angle = picture_angle(o.rotation, stats_->auto_rotate.load(), stats_->phone_rotation.load());
    const bool screen = stats_->screen_share.load();
    const I420Frame out = output_picture(std::move(picture), angle, o.mirror, o.flip, screen);

    stats_->frames.fetch_add(1);
    stats_->width.store(uint32_t(out.width));
    stats_->height.store(uint32_t(out.height));
    last_frame_at_ = mono_now();

    // The camera is opened or resized before the picture goes out; while an application reads it,
    // it keeps its size.
    sink_.tick(out.width, out.height);
    sink_.push(out);

    if (stats_->preview_enabled.load() && since(last_preview_at_) >= kPreviewInterval) {
      // Set before encoding, so that a failed or empty preview also waits out the interval.
      last_preview_at_ = mono_now();
      auto jpeg = encode_preview_jpeg(out, preview_width(screen), kPreviewQuality);
      if (jpeg && !jpeg->empty() && preview_) preview_(preview_data_url(*jpeg));
    }
    live_ = true;
  }

  std::shared_ptr<VideoStats> stats_;
  std::shared_ptr<FrameSlot> slot_;
  Receiver<OutSignal> signals_;
  PreviewSink preview_;
  // Must stay declared after stats_, which the constructor hands to it: members are initialised in
  // this order.
  VcamSink sink_;
  std::pair<uint64_t, uint64_t> start_size_;
  I420Frame idle_frame_;
  MonoTime last_frame_at_, last_preview_at_, last_idle_at_;
  bool live_ = false;
};

}  // namespace

void video_output_thread(std::shared_ptr<VideoStats> stats, std::shared_ptr<FrameSlot> slot,
                         Receiver<OutSignal> signals, PreviewSink preview, SizeCallback on_size, CameraOpener open) {
  try {
    VideoOut out(std::move(stats), std::move(slot), std::move(signals), std::move(preview), std::move(on_size),
                 std::move(open));
    // run() handles the failures of its passes itself; the handlers below cover the constructor.
    out.run();
  } catch (const std::exception& e) {
    log::video().error("video-out: {}", e.what());
  } catch (...) {
    log::video().error("video-out: unknown failure");
  }
}

}  // namespace tamsorin
