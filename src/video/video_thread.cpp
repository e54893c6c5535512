/*
 * Decodes the queued H.264 messages on one thread and passes the pictures to a second one that
 * shows them. Pictures travel through a one-picture slot in which a newer one replaces an older,
 * and control signals go through a separate channel. The decoding thread starts the output thread
 * and, when its loop ends, stops and joins it.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/clock.h"
#include "util/log.h"
#include "video/h264_decoder.h"
#include "video/video_out.h"
#include "video/video_types.h"

namespace tamsorin {

namespace {

class VideoLoop {
 public:
  VideoLoop(std::shared_ptr<VideoStats> stats, std::shared_ptr<FrameSlot> slot, Sender<OutSignal> out_tx)
      : stats_(std::move(stats)), slot_(std::move(slot)), out_tx_(std::move(out_tx)) {}

  // False once the loop should end.
  bool handle(VideoMsg& m) {
    // Picks the on() overload for the kind of message held; only the one for Shutdown gives false.
    return std::visit([this](auto& v) { return on(v); }, m.msg);
  }

 private:
  bool on(VideoMsg::Config& c) {
    // Kept even if no decoder can be made now, because a decoder made later at a key frame must be
    // fed it first.
    last_config_ = c.data;
    auto fresh = H264Decoder::create();
    decoder_.reset();  // the old one goes after the new one was made
    if (fresh) decoder_ = std::move(*fresh);
    if (decoder_) (void)decoder_->decode(c.data);
    return true;
  }

  bool on(VideoMsg::Frame& f) {
    stats_->bytes.fetch_add(f.data.size());
    if (!decoder_) {
      // A new decoder can only start at a key frame, so others are counted as dropped and a key
      // frame is asked for.
      if (!f.key) {
        stats_->keyframe_wanted.store(true);
        stats_->dropped.fetch_add(1);
        return true;
      }
      auto fresh = H264Decoder::create();
      if (!fresh) return true;
      decoder_ = std::move(*fresh);
      if (last_config_) (void)decoder_->decode(*last_config_);
    }
    // The time starts here to leave out making a decoder and replaying the configuration.
    const MonoTime t0 = mono_now();
    std::optional<I420Frame> picture;
    auto decoded = decoder_->decode(f.data);
    if (decoded) {
      picture = std::move(*decoded);
    } else {
      log::video().debug("decode error: {}", decoded.error().message());
      stats_->keyframe_wanted.store(true);
      // Without a decoder, the following non-key frames are refused above until a key frame starts
      // a new one.
      decoder_.reset();
    }
    stats_->decode_us.store(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(since(t0)).count()));
    if (picture) slot_->put(std::move(*picture));
    return true;
  }

  bool on(VideoMsg::Reset&) {
    // The configuration stays, so the next key frame can start a decoder without a new Config
    // message.
    decoder_.reset();
    out_tx_.try_send(OutSignal::Reset);
    return true;
  }

  bool on(VideoMsg::VcamRefresh&) {
    out_tx_.try_send(OutSignal::Refresh);
    return true;
  }

  bool on(VideoMsg::Shutdown&) { return false; }

  std::shared_ptr<VideoStats> stats_;
  std::shared_ptr<FrameSlot> slot_;
  Sender<OutSignal> out_tx_;
  std::unique_ptr<H264Decoder> decoder_;
  std::optional<std::vector<uint8_t>> last_config_;
};

}  // namespace

void video_thread(std::shared_ptr<VideoStats> stats, VideoReceiver rx, PreviewSink preview, SizeCallback on_size) {
  auto slot = std::make_shared<FrameSlot>(stats);
  auto [out_tx, out_rx] = make_unbounded_channel<OutSignal>();
  std::thread out;
  try {
    out = std::thread([stats, slot, out_rx = std::move(out_rx), preview = std::move(preview),
                       on_size = std::move(on_size)]() mutable {
      pthread_setname_np(pthread_self(), "video-out");
      video_output_thread(std::move(stats), std::move(slot), std::move(out_rx), std::move(preview), std::move(on_size));
    });
  } catch (const std::exception&) {
    log::video().error("spawn video output thread");
    return;
  }

  {
    VideoLoop loop(stats, slot, out_tx);
    // A failure ends the loop but must still reach the join below: destroying a joinable
    // std::thread ends the program.
    try {
      while (auto m = rx.recv()) {
        if (!loop.handle(*m)) break;
      }
    } catch (const std::exception& e) {
      log::video().error("video thread: {}", e.what());
    } catch (...) {
      log::video().error("video thread: unknown failure");
    }
    // Stop is queued before the wake-up, so that the output loop finds it on its next pass instead
    // of waiting on the slot again.
    out_tx.try_send(OutSignal::Stop);
    slot->wake_all();
    out.join();
    // The loop's decoder and configuration go with it here.
  }
}

Result<std::thread> start_video_thread(std::shared_ptr<VideoStats> stats, VideoReceiver rx, PreviewSink preview,
                                       SizeCallback on_size) {
  try {
    return std::thread([stats = std::move(stats), rx = std::move(rx), preview = std::move(preview),
                        on_size = std::move(on_size)]() mutable {
      pthread_setname_np(pthread_self(), "video");
      try {
        video_thread(std::move(stats), std::move(rx), std::move(preview), std::move(on_size));
      } catch (...) {
        // video_thread catches its own failures; nothing may leave the thread.
      }
    });
  } catch (const std::exception&) {
    // std::thread throws when the system cannot start a thread; the caller gets that as an error.
    return Error("spawn video thread");
  }
}

void spawn_video_thread(std::shared_ptr<VideoStats> stats, VideoReceiver rx, PreviewSink preview,
                        SizeCallback on_size) {
  auto t = start_video_thread(std::move(stats), std::move(rx), std::move(preview), std::move(on_size));
  if (!t) {
    std::fputs("spawn video thread\n", stderr);
    std::abort();
  }
  // Nobody can join it from here on; it ends by itself after Shutdown or once the queue is closed.
  t->detach();
}

}  // namespace tamsorin
