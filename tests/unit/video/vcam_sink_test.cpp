// The camera sink over the real loader and the test camera library.
#include "video/vcam_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/process.h"
#include "unit/video/fakecam.h"
#include "unit/video/h264_clip.h"
#include "video/vcam.h"
#include "video/virtual_camera.h"

using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

struct SinkTest : ::testing::Test {
  SinkTest() {
    stats->vcam_enabled = true;
    stats->vcam_size.set({1280, 720});
  }
  VcamSink make(CameraOpener open = {}) {
    return VcamSink(
        stats, [this](uint32_t w, uint32_t h) { sizes.emplace_back(w, h); }, std::move(open));
  }
  std::optional<std::string> device() { return stats->vcam_device.get(); }
  std::optional<std::string> error() { return stats->vcam_error.get(); }
  // A stamp 2.9 s old holds the next camera back; one 3 s old lets it come.
  void expect_three_seconds(VcamSink& sink, std::optional<MonoTime>& stamp, uint64_t w, uint64_t h) {
    const int before = fake.creates();
    stamp = mono_now() - 2900ms;
    sink.tick(w, h);
    EXPECT_EQ(fake.creates(), before);
    stamp = mono_now() - 3000ms;
    sink.tick(w, h);
    EXPECT_EQ(fake.creates(), before + 1);
  }

  test::FakeCam fake;
  std::shared_ptr<VideoStats> stats = std::make_shared<VideoStats>();
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
};

// A camera whose sends fail: the one failure the real camera never gives.
struct FailingCamera : CameraBackend {
  // The size matches the one the test ticks with, so no resize gets in the way of the failing
  // send.
  std::pair<uint64_t, uint64_t> size() const override { return {640, 360}; }
  Status send_frame(const I420Frame&) override { return Error("device gone"); }
  bool idle() override { return true; }
  std::string name() const override { return "Failing"; }
};

}  // namespace

// Being disabled is not the same as being switched off: with no camera to drop, the sink leaves
// even an old error message as it was.
TEST_F(SinkTest, DisabledSinkTouchesNothing) {
  stats->vcam_enabled = false;
  stats->vcam_error.set("older failure");
  auto sink = make();
  sink.tick(1280, 720);
  sink.push(test::quadrants(1280, 720));
  EXPECT_EQ(fake.creates(), 0);
  EXPECT_EQ(error(), "older failure");
  EXPECT_FALSE(device());
}

// A successful creation clears the error of an earlier failure, and the size callback runs once
// with the new size. The tick sends no picture of its own, so the single send counted at the end
// comes from push.
TEST_F(SinkTest, FirstTickInstallsAndReports) {
  stats->vcam_error.set("older failure");
  auto sink = make();
  sink.tick(1920, 1080);
  ASSERT_NE(sink.camera(), nullptr);
  EXPECT_EQ(device(), "Tamsorin Virtual Camera");
  EXPECT_FALSE(error());
  EXPECT_EQ(stats->vcam_size.get().width, 1920u);
  EXPECT_EQ(stats->vcam_size.get().height, 1080u);
  EXPECT_EQ(sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{1920, 1080}}));
  sink.push(test::quadrants(1920, 1080));
  EXPECT_EQ(fake.sends(), 1);
}

TEST_F(SinkTest, ResizesOnlyWhileNobodyReads) {
  auto sink = make();
  sink.tick(1280, 720);
  // From here a reader is attached, and replacing the camera would change the size under it. The
  // tick keeps the old camera instead.
  fake.set_connected(true);
  sink.tick(1920, 1080);
  EXPECT_EQ(sink.camera()->size(), std::make_pair(uint64_t(1280), uint64_t(720)));
  EXPECT_EQ(fake.creates(), 1);
  // The reader's pictures are letterboxed into the size it sees.
  sink.push(test::quadrants(1920, 1080));
  EXPECT_EQ(fake.last().width, 1280);

  fake.set_connected(false);
  // The same request takes effect once the reader has left. It also comes well within three
  // seconds of the first creation, so the spacing of retries does not hold back a resize.
  sink.tick(1920, 1080);
  EXPECT_EQ(sink.camera()->size(), std::make_pair(uint64_t(1920), uint64_t(1080)));
  EXPECT_EQ(fake.creates(), 2);
  EXPECT_EQ(fake.live(), 1);  // the old one went first
  EXPECT_EQ(sizes.back(), std::make_pair(1920u, 1080u));
}

// Sizes that keep changing, with nobody seen reading, make the camera again
// once and then no more often than every 3 s.
TEST_F(SinkTest, ResizesAtMostEveryThreeSeconds) {
  auto sink = make();
  sink.tick(1280, 720);
  for (int i = 0; i < 20; ++i) sink.tick(i % 2 ? 1280 : 1920, i % 2 ? 720 : 1080);
  EXPECT_EQ(fake.creates(), 2);
  EXPECT_EQ(sink.camera()->size(), std::make_pair(uint64_t(1920), uint64_t(1080)));
  expect_three_seconds(sink, sink.last_remake, 1280, 720);
  EXPECT_EQ(sink.camera()->size(), std::make_pair(uint64_t(1280), uint64_t(720)));
}

// Height 558 is cut to 556, the next multiple of four, while 992 already is one. The wanted size
// has to be compared after the same cut, or 558 would differ from 556 at each tick and the camera
// would be made again and again.
TEST_F(SinkTest, SizesCutToFourKeepTheirCamera) {
  auto sink = make();
  sink.tick(992, 558);
  EXPECT_EQ(sink.camera()->size(), std::make_pair(uint64_t(992), uint64_t(556)));
  for (int i = 0; i < 3; ++i) sink.tick(992, 558);
  EXPECT_EQ(fake.creates(), 1);
}

TEST_F(SinkTest, CreationIsRetriedEveryThreeSeconds) {
  fake.set_fail_create(true);
  // Our labelled device exists, so a refusal means someone else holds it.
  test::TempDir sysfs;
  const std::filesystem::path dev = std::filesystem::path(sysfs.path()) / "video10";
  std::filesystem::create_directories(dev);
  std::ofstream(dev / "name") << "Tamsorin Virtual Camera\n";
  std::ofstream(dev / "max_openers") << "10\n";
  auto sink =
      make([&](uint64_t w, uint64_t h) { return open_virtual_camera_at(find_softcam_dll(), w, h, dev.parent_path()); });
  sink.tick(1280, 720);
  EXPECT_EQ(fake.creates(), 1);
  EXPECT_EQ(error(), "Could not create the virtual camera (is another Tamsorin window running?)");
  EXPECT_FALSE(device());
  // The log says what the device answered rather than guess at a window.
  auto why = open_virtual_camera_at(find_softcam_dll(), 1280, 720, dev.parent_path());
  ASSERT_FALSE(why);
  ASSERT_NE(why.error().cause(), nullptr);
  EXPECT_EQ(why.error().cause()->message(),
            "the camera device is busy: an application reads it at another size than 1280x720, or another program "
            "writes to it");
  EXPECT_EQ(fake.creates(), 2);

  fake.set_fail_create(false);
  expect_three_seconds(sink, sink.last_attempt, 1280, 720);
  EXPECT_EQ(device(), "Tamsorin Virtual Camera");
  EXPECT_FALSE(error());
}

TEST_F(SinkTest, NoLibraryIsReportedAndRetriedAtOnceAfterRefresh) {
  int opens = 0;
  auto sink = make([&](uint64_t w, uint64_t h) {
    ++opens;
    return open_virtual_camera_at(std::nullopt, w, h);
  });
  sink.tick(1280, 720);
  // This second tick falls inside the spacing and must not call the opener again.
  sink.tick(1280, 720);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(error(), "softcam.so not found");
  sink.last_attempt.reset();  // what a refresh does
  sink.tick(1280, 720);
  EXPECT_EQ(opens, 2);
}

TEST_F(SinkTest, SwitchingOffDropsTheCamera) {
  auto sink = make();
  sink.tick(1280, 720);
  // Changing the switch does nothing by itself; the next tick drops the camera and clears its
  // name.
  stats->vcam_enabled = false;
  sink.tick(1280, 720);
  EXPECT_EQ(sink.camera(), nullptr);
  EXPECT_EQ(fake.live(), 0);
  EXPECT_FALSE(device());
}

TEST_F(SinkTest, FailedSendDropsTheCameraAndReports) {
  auto sink = make([](uint64_t, uint64_t) -> Result<std::unique_ptr<CameraBackend>> {
    return std::unique_ptr<CameraBackend>(std::make_unique<FailingCamera>());
  });
  sink.tick(640, 360);
  EXPECT_EQ(device(), "Failing");
  // A failed send must leave this time alone. The next retry is then spaced from the last
  // creation, not from the failure.
  const auto attempt = sink.last_attempt;
  sink.push(test::quadrants(640, 360));
  EXPECT_EQ(sink.camera(), nullptr);
  EXPECT_FALSE(device());
  EXPECT_EQ(error(), "device gone");
  EXPECT_EQ(sink.last_attempt, attempt);
}

TEST_F(SinkTest, FailedResizeReopensTheOldSize) {
  auto sink = make([](uint64_t w, uint64_t h) -> Result<std::unique_ptr<CameraBackend>> {
    // Only widths above 1920 are refused. The old camera goes before the new one is opened, so
    // after the refusal the sink has to open 1280x720 again, and with a working camera back no
    // error is reported.
    if (w > 1920) return Error("too large");
    return open_virtual_camera(w, h);
  });
  sink.tick(1280, 720);
  sink.tick(3840, 2160);
  ASSERT_NE(sink.camera(), nullptr);
  EXPECT_EQ(sink.camera()->size(), std::make_pair(uint64_t(1280), uint64_t(720)));
  EXPECT_EQ(device(), "Tamsorin Virtual Camera");
  EXPECT_FALSE(error());
}

TEST_F(SinkTest, FailedResizeAndReopenLeaveNoCameraNamed) {
  // Captured by reference and turned on between the ticks, so the first camera opens while both
  // the resize and the return to the old size fail. The error then has to stay, and the name of
  // the lost camera has to go.
  bool refuse = false;
  auto sink = make([&](uint64_t w, uint64_t h) -> Result<std::unique_ptr<CameraBackend>> {
    if (refuse) return Error("device vanished");
    return open_virtual_camera(w, h);
  });
  sink.tick(1280, 720);
  refuse = true;
  sink.tick(1920, 1080);
  EXPECT_EQ(sink.camera(), nullptr);
  EXPECT_EQ(fake.live(), 0);
  EXPECT_FALSE(device());
  EXPECT_EQ(error(), "device vanished");
}
