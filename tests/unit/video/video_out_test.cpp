// video-out fed directly through its slot: orientation, the 16:9 output,
// previews, the idle picture and the camera refresh.
#include <gtest/gtest.h>

#include "unit/video/h264_clip.h"
#include "unit/video/video_rig.h"

using namespace tamsorin;
using namespace std::chrono_literals;

// The longer side decides, whichever way the picture stands, held between 640 and 3840. The
// results are multiples of 32x18, rounded down: 1000 / 32 gives 31, so 992x558, and 3839 / 32
// gives 119, so 3808x2142. A small picture such as 2x2 is raised to 640x360.
TEST(OutputSize, SixteenByNineBetween640And3840) {
  struct Case {
    uint64_t w, h, ow, oh;
  };
  const Case cases[] = {
      {1280, 720, 1280, 720}, {720, 1280, 1280, 720},   {640, 480, 640, 360},     {480, 360, 640, 360},
      {1000, 600, 992, 558},  {1080, 1920, 1920, 1080}, {4000, 3000, 3840, 2160}, {2, 2, 640, 360},
      {641, 100, 640, 360},   {3839, 10, 3808, 2142},
  };
  for (const auto& c : cases) EXPECT_EQ(output_size(c.w, c.h), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
}

// The phone's angle counts only when the flag is set: 270 + 180 = 450 leaves 90, without it 270
// stays. In the wrapping case the 32-bit sum is 0, while a 64-bit sum of 4294967296 would leave
// 256.
TEST(PictureAngle, UserPlusPhoneRotation) {
  EXPECT_EQ(picture_angle(270, true, 180), 90u);
  EXPECT_EQ(picture_angle(270, false, 180), 270u);
  EXPECT_EQ(picture_angle(90, true, 0), 90u);
  EXPECT_EQ(picture_angle(450, false, 0), 90u);
  // The sum wraps as a 32-bit number before the modulo.
  EXPECT_EQ(picture_angle(4294967295u, true, 1), 0u);
}

TEST(VideoOut, CameraGetsTurnedAndFittedPictures) {
  struct Case {
    const char* what;
    uint64_t w, h;
    uint32_t rotation;
    bool auto_rotate;
    uint32_t phone;
    bool mirror, flip, screen;
    int cam_w, cam_h;
    // colours at the centres of the output's four quadrants: TL, TR, BL, BR
    std::string tl, tr, bl, br;
  };
  // The source has red, green, blue and white quadrants, so their order in the output shows the
  // turn. Turning is clockwise: at 90 the bottom-left blue moves to the top left and the red to
  // the top right. A picture of another shape is cropped to fill 16:9, as 640x480 is cut to
  // 640x360.
  const Case cases[] = {
      {"as is", 1280, 720, 0, false, 0, false, false, false, 1280, 720, "red", "green", "blue", "white"},
      {"4:3 cropped", 640, 480, 0, false, 0, false, false, false, 640, 360, "red", "green", "blue", "white"},
      {"turned 90", 640, 480, 90, false, 0, false, false, false, 640, 360, "blue", "red", "white", "green"},
      {"270 + phone 180", 640, 480, 270, true, 180, false, false, false, 640, 360, "blue", "red", "white", "green"},
      {"phone ignored", 1280, 720, 0, false, 180, false, false, false, 1280, 720, "red", "green", "blue", "white"},
      {"turned 180", 1280, 720, 180, false, 0, false, false, false, 1280, 720, "white", "blue", "green", "red"},
      {"mirror", 1280, 720, 0, false, 0, true, false, false, 1280, 720, "green", "red", "white", "blue"},
      {"flip", 1280, 720, 0, false, 0, false, true, false, 1280, 720, "blue", "white", "red", "green"},
      {"portrait cover", 1080, 1920, 0, false, 0, false, false, false, 1920, 1080, "red", "green", "blue", "white"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The camera starts at the expected output size, so the one picture of a case does not depend
    // on a resize.
    auto stats = test::fresh_stats(uint32_t(c.cam_w), uint32_t(c.cam_h));
    stats->orientation.set({c.rotation, c.mirror, c.flip});
    stats->auto_rotate = c.auto_rotate;
    stats->phone_rotation = c.phone;
    stats->screen_share = c.screen;
    test::OutRig rig(stats);
    rig.slot->put(test::quadrants(c.w, c.h));
    ASSERT_TRUE(test::eventually([&] { return stats->frames.load() == 1; }));
    // Stopping joins the thread before the camera's last picture is read, so an idle picture
    // cannot replace it during the checks.
    rig.stop();
    // The reported size is that of the output: a 1080x1920 source counts as 1920x1080.
    EXPECT_EQ(stats->width.load(), uint32_t(c.cam_w));
    EXPECT_EQ(stats->height.load(), uint32_t(c.cam_h));
    auto pic = rig.fake.last();
    ASSERT_EQ(pic.width, c.cam_w);
    ASSERT_EQ(pic.height, c.cam_h);
    // The samples sit in the middle of the quadrants, away from the borders where scaling and
    // shared chroma mix the colours. At 1280x720 they are 320 and 960 across, 180 and 540 down.
    const int qx = c.cam_w / 4, qy = c.cam_h / 4;
    EXPECT_EQ(test::colour_name(pic.at(qx, qy)), c.tl);
    EXPECT_EQ(test::colour_name(pic.at(3 * qx, qy)), c.tr);
    EXPECT_EQ(test::colour_name(pic.at(qx, 3 * qy)), c.bl);
    EXPECT_EQ(test::colour_name(pic.at(3 * qx, 3 * qy)), c.br);
  }
}

TEST(VideoOut, ScreenShareFitsTheWholePictureOverItsBlur) {
  auto stats = test::fresh_stats(1920, 1080);
  stats->screen_share = true;
  test::OutRig rig(stats);
  rig.slot->put(test::quadrants(1080, 1920));
  ASSERT_TRUE(test::eventually([&] { return stats->frames.load() == 1; }));
  rig.stop();
  // At full height a 1080x1920 picture is 607.5 wide, cut to 606, so it covers columns 657 to
  // 1262. The samples at 810 and 1110 lie inside it, the one at 100 in the background.
  auto pic = rig.fake.last();
  ASSERT_EQ(pic.width, 1920);
  // The whole portrait picture, 606 wide, in the middle: its top-left red
  // and bottom-right white are both there.
  EXPECT_EQ(test::colour_name(pic.at(960 - 150, 100)), "red");
  EXPECT_EQ(test::colour_name(pic.at(960 + 150, 1000)), "white");
  // Beside it the darkened background of the same colours.
  EXPECT_EQ(pic.at(960 - 150, 100).r, 255);
  // Darker than the full red of the picture, yet still clearly red: the background is made from
  // the picture and is not a plain bar.
  EXPECT_LT(pic.at(100, 100).r, 240);
  EXPECT_GT(pic.at(100, 100).r, pic.at(100, 100).g + 100);
}

TEST(VideoOut, PicturesWithoutPixelsAreSkipped) {
  test::OutRig rig;
  // The first has no pixels at all, the second is a single pixel with one byte, too few for luma
  // and both chroma planes.
  for (uint64_t s : {0, 1}) rig.slot->put(I420Frame{PictureBytes(s * s * 3 / 2), s, s});
  rig.slot->put(I420Frame{{}, 640, 480});  // claims a size without the bytes
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.stats->frames.load(), 0u);
  // A good picture afterwards shows that the thread survived the bad ones and that the zero above
  // was not a stalled loop.
  rig.slot->put(test::quadrants(640, 480));
  EXPECT_TRUE(test::eventually([&] { return rig.stats->frames.load() == 1; }));
}

TEST(VideoOut, PreviewsAtMostEvery66ms) {
  test::OutRig rig;
  const auto start = std::chrono::steady_clock::now();
  int pictures = 0;
  while (std::chrono::steady_clock::now() - start < 600ms) {
    // Pictures come about every 10 ms, several for each preview interval, so the limit is really
    // put to work.
    rig.slot->put(test::quadrants(640, 360));
    ++pictures;
    std::this_thread::sleep_for(10ms);
  }
  // The thread is joined before the time is taken, so no preview can arrive after the span it is
  // measured against.
  rig.stop();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::lock_guard lk(rig.previews.mu);
  // The first picture gets one at once, then one per 66 ms at most.
  ASSERT_GE(rig.previews.texts.size(), 3u);
  // For 600 ms this allows 600 / 66 = 9 previews and one more for the first, which comes without
  // waiting.
  EXPECT_LE(rig.previews.texts.size(), size_t(elapsed.count() / 66 + 1));
  EXPECT_GT(pictures, int(rig.previews.texts.size()) * 3);
  // A JPEG starts with the bytes FF D8 FF, which base64 turns into "/9j/". Searching backwards
  // from position 0 makes this a test of the prefix.
  EXPECT_EQ(rig.previews.texts[0].rfind("data:image/jpeg;base64,/9j/", 0), 0u);
}

TEST(VideoOut, NoPreviewsWhenSwitchedOff) {
  auto stats = test::fresh_stats(640, 360);
  // Set before the rig starts the thread, so not even the first picture can make a preview.
  stats->preview_enabled = false;
  test::OutRig rig(stats);
  for (int i = 0; i < 5; ++i) {
    rig.slot->put(test::quadrants(640, 360));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(test::eventually([&] { return stats->frames.load() >= 1; }));
  rig.stop();
  EXPECT_EQ(rig.previews.count(), 0u);
  // The switch concerns previews alone; the camera still gets its pictures.
  EXPECT_GE(rig.fake.sends(), 1);
}

TEST(VideoOut, IdlePictureBeforeAnyStreamAndAfterAReset) {
  test::OutRig rig;
  // Before any picture the camera opens at the starting size and shows idle.
  ASSERT_TRUE(test::eventually([&] { return test::camera_shows_idle(rig.fake); }));
  EXPECT_EQ(rig.fake.last().width, 1280);
  EXPECT_EQ(rig.stats->vcam_device.get(), "Tamsorin Virtual Camera");

  rig.slot->put(test::quadrants(1280, 720));
  // The stream's picture has to reach the camera first, otherwise the wait after the reset would
  // be met by the idle picture from before.
  ASSERT_TRUE(test::eventually([&] { return !test::camera_shows_idle(rig.fake); }));
  rig.signals.try_send(OutSignal::Reset);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return test::camera_shows_idle(rig.fake); }));
  // Well before the 1.5 s grace of a stream that merely paused.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_EQ(rig.stats->frames.load(), 1u);  // idle pictures are not counted
}

TEST(VideoOut, IdlePictureFollowsAPausedStreamAfterTheGrace) {
  test::OutRig rig;
  rig.slot->put(test::quadrants(1280, 720));
  ASSERT_TRUE(test::eventually([&] { return rig.stats->frames.load() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  // The clock starts once the count has been seen, slightly after the picture was handled. The
  // lower bound of 1450 ms leaves 50 ms for that delay below the 1.5 s grace.
  ASSERT_TRUE(test::eventually([&] { return test::camera_shows_idle(rig.fake); }, 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1450ms);
}

TEST(VideoOut, IdlePictureIsRemadeAtTheCamerasSize) {
  test::OutRig rig;
  // The camera has to grow from its starting 1280x720 here, so an idle picture kept from the start
  // would have the wrong size.
  rig.slot->put(test::quadrants(1920, 1080));
  ASSERT_TRUE(test::eventually([&] { return rig.stats->frames.load() == 1; }));
  rig.signals.try_send(OutSignal::Reset);
  ASSERT_TRUE(test::eventually([&] { return test::camera_shows_idle(rig.fake); }));
  EXPECT_EQ(rig.fake.last().width, 1920);
  // The thread is still running and may call the size callback, so the list is read under the
  // rig's lock.
  std::lock_guard lk(rig.mu);
  EXPECT_EQ(rig.sizes.back(), std::make_pair(1920u, 1080u));
}

TEST(VideoOut, RefreshBringsTheCameraInLineAtOnce) {
  auto stats = test::fresh_stats();
  test::OutRig rig(stats);
  ASSERT_TRUE(test::eventually([&] { return rig.fake.live() == 1; }));
  stats->vcam_enabled = false;
  // The signal makes the loop look at the changed switch now; the flag alone wakes nobody.
  rig.signals.try_send(OutSignal::Refresh);
  // The device name goes right after the camera does.
  EXPECT_TRUE(test::eventually([&] { return rig.fake.live() == 0 && !stats->vcam_device.get(); }));

  // A failed creation, then a refresh well inside the 3 s spacing.
  rig.fake.set_fail_create(true);
  stats->vcam_enabled = true;
  rig.signals.try_send(OutSignal::Refresh);
  // Waiting for the error makes sure an attempt has failed before creation is allowed again.
  ASSERT_TRUE(test::eventually([&] { return stats->vcam_error.get().has_value(); }));
  const int tried = rig.fake.creates();
  rig.fake.set_fail_create(false);
  rig.signals.try_send(OutSignal::Refresh);
  // The limit of one second is shorter than the three-second spacing, so an ordinary retry cannot
  // satisfy this wait; the refresh has to clear the spacing.
  ASSERT_TRUE(test::eventually([&] { return rig.fake.live() == 1 && !stats->vcam_error.get(); }, 1000ms));
  EXPECT_EQ(rig.fake.creates(), tried + 1);
}

TEST(VideoOut, StopEndsTheLoopAndDropsTheCamera) {
  test::OutRig rig;
  ASSERT_TRUE(test::eventually([&] { return rig.fake.live() == 1; }));
  // Returns after the thread has been joined, so the camera must already be gone on the next line.
  // Switching the camera off clears its name, but ending the loop does not.
  rig.stop();
  EXPECT_EQ(rig.fake.live(), 0);
  // The name of the last camera stays for the page.
  EXPECT_EQ(rig.stats->vcam_device.get(), "Tamsorin Virtual Camera");
}
