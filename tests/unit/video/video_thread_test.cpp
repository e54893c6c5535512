// The video thread with real H.264: decoding, dropping, recovery after errors,
// resets and shutdown, through to the test camera.
#include <gtest/gtest.h>

#include "support/process.h"
#include "unit/video/h264_clip.h"
#include "unit/video/video_rig.h"

using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

// Builds a new buffer and leaves both inputs as they were. The order matters to the caller, which
// needs the parameter sets in front of the picture that refers to them.
std::vector<uint8_t> joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Samples the centre of each quadrant, well away from the colour edges: for 640 by 360 these are
// (160, 90), (480, 90), (160, 270) and (480, 270). A wrong size stops the helper before it reads
// pixels, but ASSERT returns only from this function, so the calling test carries on.
void expect_camera_quadrants(const test::FakeCam& fake, int w, int h) {
  auto pic = fake.last();
  ASSERT_EQ(pic.width, w);
  ASSERT_EQ(pic.height, h);
  EXPECT_EQ(test::colour_name(pic.at(w / 4, h / 4)), "red");
  EXPECT_EQ(test::colour_name(pic.at(3 * w / 4, h / 4)), "green");
  EXPECT_EQ(test::colour_name(pic.at(w / 4, 3 * h / 4)), "blue");
  EXPECT_EQ(test::colour_name(pic.at(3 * w / 4, 3 * h / 4)), "white");
}

}  // namespace

TEST(VideoThread, StreamReachesTheCamera) {
  auto clip = test::openh264_clip(640, 480, 8);
  test::VideoRig rig;
  rig.config(clip.config);
  uint64_t bytes = 0;
  for (const auto& f : clip.frames) {
    rig.frame(f.data, f.key);
    bytes += f.data.size();
    std::this_thread::sleep_for(15ms);
  }
  // Shown and dropped frames are added up, so the wait does not depend on how many of the eight
  // were shown.
  ASSERT_TRUE(test::eventually([&] { return rig.stats->frames.load() + rig.stats->dropped.load() >= 8; }));
  EXPECT_EQ(rig.stats->bytes.load(), bytes);
  EXPECT_GT(rig.stats->decode_us.load(), 0u);
  EXPECT_FALSE(rig.stats->keyframe_wanted.load());
  EXPECT_EQ(rig.stats->width.load(), 640u);
  EXPECT_EQ(rig.stats->height.load(), 360u);
  // The counters do not prove that the picture has got through to the camera, so its width is
  // polled separately before the colours are read.
  ASSERT_TRUE(test::eventually([&] { return rig.fake.last().width == 640; }));
  expect_camera_quadrants(rig.fake, 640, 360);
  EXPECT_GE(rig.previews.count(), 1u);
}

TEST(VideoThread, X264StreamReachesTheCamera) {
  test::TempDir dir;
  auto clip = test::x264_clip(dir.path(), 1280, 720, 10);
  // A missing encoder fails the test rather than skipping it, and the clip is dereferenced from
  // here on.
  ASSERT_TRUE(clip) << "ffmpeg with x264 is needed";
  test::VideoRig rig;
  rig.config(clip->config);
  for (const auto& f : clip->frames) {
    rig.frame(f.data, f.key);
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(test::eventually([&] { return rig.stats->frames.load() + rig.stats->dropped.load() >= 10; }));
  EXPECT_FALSE(rig.stats->keyframe_wanted.load());
  ASSERT_TRUE(test::eventually([&] { return !test::camera_shows_idle(rig.fake); }));
  expect_camera_quadrants(rig.fake, 1280, 720);
}

TEST(VideoThread, NonKeyFrameWithoutDecoderIsDropped) {
  auto clip = test::openh264_clip(320, 240, 2);
  test::VideoRig rig;
  // The second frame goes in with neither a configuration nor a key frame before it, so there is
  // nothing to decode it with. Its bytes still count as received.
  rig.frame(clip.frames[1].data, false);
  ASSERT_TRUE(test::eventually([&] { return rig.stats->dropped.load() == 1; }));
  EXPECT_EQ(rig.stats->bytes.load(), clip.frames[1].data.size());
  EXPECT_TRUE(rig.stats->keyframe_wanted.load());
  // A zero read straight after the drop would prove little; the pause gives a late picture time to
  // show up in the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.stats->frames.load(), 0u);
}

TEST(VideoThread, KeyFrameWithItsOwnParameterSetsNeedsNoConfig) {
  auto clip = test::openh264_clip(640, 480, 1);
  test::VideoRig rig;
  // No configuration message is sent: the parameter sets travel in the same buffer as the key
  // frame.
  rig.frame(joined(clip.config, clip.frames[0].data), true);
  ASSERT_TRUE(test::eventually([&] { return rig.stats->frames.load() == 1; }));
  EXPECT_FALSE(rig.stats->keyframe_wanted.load());
}

TEST(VideoThread, DecodeErrorWaitsForAKeyFramePrimedWithTheConfig) {
  auto clip = test::openh264_clip(640, 480, 6);
  test::VideoRig rig;
  rig.config(clip.config);
  rig.frame(clip.frames[0].data, true);
  // Waiting here makes sure a working decoder exists before the foreign data arrives.
  ASSERT_TRUE(test::eventually([&] { return rig.stats->frames.load() == 1; }));

  // A key frame's worth of bytes from a stream the decoder has no parameter
  // sets for: an error, and the decoder goes.
  auto other = test::openh264_clip(320, 240, 1);
  std::vector<uint8_t> foreign = other.frames[0].data;
  // Byte 4 is the NAL header after a four-byte start code. The mask keeps the top three bits and
  // the low five become type 1, a non-IDR slice: 0x65 would turn into 0x61.
  foreign[4] = (foreign[4] & 0xE0) | 1;  // pretend it is a P slice
  rig.frame(foreign, false);
  ASSERT_TRUE(test::eventually([&] { return rig.stats->keyframe_wanted.load(); }));
  // Cleared by hand so that the later check passes only if the flag is raised again after this
  // point.
  rig.stats->keyframe_wanted = false;

  rig.frame(clip.frames[2].data, false);
  ASSERT_TRUE(test::eventually([&] { return rig.stats->dropped.load() >= 1; }));
  EXPECT_TRUE(rig.stats->keyframe_wanted.load());

  // The next key frame makes a new decoder, fed the kept configuration first.
  auto again = test::openh264_clip(640, 480, 1);
  const uint64_t before = rig.stats->frames.load();
  // Only the picture is sent, not the new clip's configuration, so decoding depends on the one
  // kept from the start of the test. Both clips are made with the same size.
  rig.frame(again.frames[0].data, true);
  ASSERT_TRUE(test::eventually([&] { return rig.stats->frames.load() > before; }));
}

TEST(VideoThread, ResetDropsTheDecoderAndShowsIdle) {
  auto clip = test::openh264_clip(1280, 720, 3);
  test::VideoRig rig;
  rig.config(clip.config);
  rig.frame(clip.frames[0].data, true);
  ASSERT_TRUE(test::eventually([&] { return rig.stats->frames.load() == 1; }));
  // The picture must be on the camera before the resets; otherwise the later wait for idle could
  // be met by the state before the stream arrived.
  ASSERT_TRUE(test::eventually([&] { return !test::camera_shows_idle(rig.fake); }));
  rig.send({VideoMsg::Reset{}});
  // By the second reset the decoder is already gone, so this covers a repeated reset too.
  rig.send({VideoMsg::Reset{}});
  ASSERT_TRUE(test::eventually([&] { return test::camera_shows_idle(rig.fake); }, 1000ms));
  // Without a decoder the stream must restart at a key frame.
  rig.frame(clip.frames[1].data, false);
  ASSERT_TRUE(test::eventually([&] { return rig.stats->dropped.load() >= 1; }));
  EXPECT_TRUE(rig.stats->keyframe_wanted.load());
}

TEST(VideoThread, RefreshReachesTheCamera) {
  test::VideoRig rig;
  // The camera has to be open first, or the later zero could just mean that it had not been opened
  // yet.
  ASSERT_TRUE(test::eventually([&] { return rig.fake.live() == 1; }));
  // The message carries no value, so the setting has to be stored before the refresh is sent.
  rig.stats->vcam_enabled = false;
  rig.send({VideoMsg::VcamRefresh{}});
  ASSERT_TRUE(test::eventually([&] { return rig.fake.live() == 0; }, 1000ms));
}

TEST(VideoThread, ShutdownAndClosedQueueEndBothThreads) {
  for (bool close_queue : {false, true}) {
    test::VideoRig rig;
    ASSERT_TRUE(test::eventually([&] { return rig.fake.live() == 1; }));
    // Each pass uses a new rig and ends it one way: by replacing the sender, which closes the
    // queue, or by an explicit message.
    if (close_queue)
      rig.tx = VideoSender();
    else
      rig.send({VideoMsg::Shutdown{}});
    // A thread that missed the signal would hang here. The camera check after it does not poll,
    // because the camera must already be gone when join returns.
    rig.thread.join();
    // video-out has ended too: its camera is gone.
    EXPECT_EQ(rig.fake.live(), 0);
  }
}
