// The video road end to end: the test phone streams real H.264 over a real
// socket into the running program, whose camera library is the test camera
// (it records every picture it is given into a folder of the test's own).
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "frame/placeholder.h"
#include "frame/rgb.h"
#include "phone/test_phone.h"
#include "support/process.h"
#include "unit/video/fakecam.h"
#include "unit/video/h264_clip.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct CameraLog {
  struct Send {
    int64_t mono_ns;
    int w, h;
    uint64_t hash;
  };
  std::vector<Send> sends;
  int creates = 0;
};

// The program, copied beside a test camera library so that its own lookup
// finds that library first.
class Program {
 public:
  Program() {
    fs::create_directories(dir_ / "softcam");
    fs::create_directories(cam_);
    fs::create_directories(home_);
    fs::copy_file(test::build_path("tamsorin"), dir_ / "tamsorin");
    fs::permissions(dir_ / "tamsorin", fs::perms::owner_all);
    fs::copy_file(TAMSORIN_FAKECAM_LIB, dir_ / "softcam" / "softcam.so");
    child_ = std::make_unique<test::Child>(
        std::vector<std::string>{(dir_ / "tamsorin").string(), "--headless"},
        std::map<std::string, std::string>{{"HOME", home_.string()},
                                           {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                           {"TAMSORIN_LOG", "warn"},
                                           {"TAMSORIN_FAKECAM_DIR", cam_.string()},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
    auto line = child_->wait_for("PORT ");
    if (line) port_ = uint16_t(std::stoi(line->substr(5)));
  }
  ~Program() {
    child_->kill();
    child_->wait();
  }

  uint16_t port() const { return port_; }
  test::Child& child() { return *child_; }

  CameraLog camera_log() const {
    CameraLog log;
    std::ifstream in(cam_ / "events.log");
    std::string word;
    for (std::string line; std::getline(in, line);) {
      std::istringstream s(line);
      s >> word;
      if (word == "create") ++log.creates;
      if (word != "send") continue;
      CameraLog::Send e{};
      s >> e.mono_ns >> e.w >> e.h >> e.hash;
      log.sends.push_back(e);
    }
    return log;
  }

  test::FakeCam::Picture last_picture() const {
    test::FakeCam::Picture p;
    std::ifstream in(cam_ / "last.bgr", std::ios::binary);
    in >> p.width >> p.height;
    in.get();
    p.bgr.resize(size_t(std::max(p.width, 0)) * size_t(std::max(p.height, 0)) * 3);
    in.read(reinterpret_cast<char*>(p.bgr.data()), std::streamsize(p.bgr.size()));
    if (!in) p.width = p.height = 0;
    return p;
  }

  // The last "STATS" line printed so far, read up to `limit`.
  std::string stats(std::chrono::milliseconds limit = 1500ms) {
    std::string last;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto l = child_->wait_for("STATS ", 1200ms);
      if (l) last = *l;
    }
    return last;
  }

 private:
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path(), cam_ = dir_ / "cam", home_ = dir_ / "home";
  std::unique_ptr<test::Child> child_;
  uint16_t port_ = 0;
};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 8000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

bool shows_idle(const test::FakeCam::Picture& p) {
  if (p.width == 0) return false;
  std::vector<uint8_t> want;
  to_rgb24(placeholder_frame(uint64_t(p.width), uint64_t(p.height)), want, true);
  return want == p.bgr;
}

bool shows_quadrants(const test::FakeCam::Picture& p) {
  if (p.width == 0) return false;
  const int w = p.width, h = p.height;
  return test::colour_name(p.at(w / 4, h / 4)) == "red" && test::colour_name(p.at(3 * w / 4, h / 4)) == "green" &&
         test::colour_name(p.at(w / 4, 3 * h / 4)) == "blue" &&
         test::colour_name(p.at(3 * w / 4, 3 * h / 4)) == "white";
}

nlohmann::json video_on(bool enabled, uint64_t w, uint64_t h) {
  return {{"video",
           {{"enabled", enabled},
            {"width", w},
            {"height", h},
            {"fps", 30},
            {"codec", "h264"},
            {"facing", "back"},
            {"rotation", 0}}}};
}

Result<test::TestPhone> media_phone(uint16_t port) {
  auto phone = test::TestPhone::connect("127.0.0.1", port);
  if (!phone) return phone;
  if (auto st = phone->hello({{"proto", 1},
                              {"device_id", "e2e-video"},
                              {"device_name", "Test phone"},
                              {"model", "T1"},
                              {"app_version", "1"}});
      !st)
    return st.take_error();
  auto reply = phone->read_reply();
  if (!reply) return reply.take_error();
  if (!reply->value("ok", false)) return Error("refused: " + reply->dump());
  return phone;
}

void stream(test::TestPhone& phone, const test::Clip& clip) {
  ASSERT_TRUE(phone.video_config(clip.config));
  for (const auto& f : clip.frames) {
    ASSERT_TRUE(phone.video_frame(f.data, f.key));
    std::this_thread::sleep_for(33ms);
  }
}

}  // namespace

TEST(VideoRoad, OpenH264StreamReachesTheCameraAndIdleFollowsTheReset) {
  Program program;
  ASSERT_NE(program.port(), 0) << program.child().stderr_text();
  // Before any stream the camera is open and shows the idle picture.
  ASSERT_TRUE(eventually([&] { return shows_idle(program.last_picture()); }));

  auto phone = media_phone(program.port());
  ASSERT_TRUE(phone) << phone.error().full();
  ASSERT_TRUE(phone->stream_config(video_on(true, 640, 480)));
  auto clip = test::openh264_clip(640, 480, 30);
  stream(*phone, clip);

  ASSERT_TRUE(eventually([&] {
    auto p = program.last_picture();
    return p.width == 640 && p.height == 360 && shows_quadrants(p);
  })) << program.child().stderr_text();
  const auto stats = program.stats();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stats, m, std::regex("frames=([0-9]+) 640x360 dropped=([0-9]+) previews=([0-9]+)")))
      << stats;
  EXPECT_GE(std::stoi(m[1]) + std::stoi(m[2]), 30);
  EXPECT_GE(std::stoi(m[3]), 1);
  EXPECT_NE(stats.find("vcam=Some(\"Tamsorin Virtual Camera\")"), std::string::npos) << stats;

  // Video switched off: the decoder goes and the camera gets the idle picture.
  ASSERT_TRUE(phone->stream_config(video_on(false, 640, 480)));
  ASSERT_TRUE(eventually([&] { return shows_idle(program.last_picture()); }, 3000ms));
  EXPECT_EQ(program.last_picture().width, 640);
}

TEST(VideoRoad, X264StreamIsDecodedToo) {
  test::TempDir work;
  auto clip = test::x264_clip(work.path(), 1280, 720, 20);
  ASSERT_TRUE(clip) << "ffmpeg with x264 is needed";
  Program program;
  ASSERT_NE(program.port(), 0);
  auto phone = media_phone(program.port());
  ASSERT_TRUE(phone) << phone.error().full();
  ASSERT_TRUE(phone->stream_config(video_on(true, 1280, 720)));
  stream(*phone, *clip);
  ASSERT_TRUE(eventually([&] {
    auto p = program.last_picture();
    return p.width == 1280 && p.height == 720 && shows_quadrants(p);
  }));
  auto log = program.camera_log();
  int live = 0;
  for (const auto& s : log.sends) live += s.w == 1280;
  EXPECT_GE(live, 1);
}

TEST(VideoRoad, LostKeyFrameAsksThePhoneForOne) {
  Program program;
  ASSERT_NE(program.port(), 0);
  auto phone = media_phone(program.port());
  ASSERT_TRUE(phone) << phone.error().full();
  ASSERT_TRUE(phone->stream_config(video_on(true, 640, 480)));
  auto clip = test::openh264_clip(640, 480, 5);
  ASSERT_TRUE(phone->video_config(clip.config));
  // The key frame never arrives: the first picture the decoder sees is a P frame.
  for (size_t i = 1; i < clip.frames.size(); ++i) ASSERT_TRUE(phone->video_frame(clip.frames[i].data, false));
  bool asked = false;
  for (int i = 0; i < 10 && !asked; ++i) {
    auto control = phone->read_kind(PacketKind::CONTROL, 3000ms);
    ASSERT_TRUE(control) << control.error().full();
    auto body = test::payload_json(*control);
    asked = body && body->value("cmd", "") == "request_keyframe";
  }
  EXPECT_TRUE(asked);
  // And the key frame, once it comes, brings the pictures back.
  ASSERT_TRUE(phone->video_frame(clip.frames[0].data, true));
  EXPECT_TRUE(eventually([&] { return shows_quadrants(program.last_picture()); }));
}

// A phone that sends faster than the decoder can keep up (as 4K does on one
// decoding thread): the program skips to the next key frame instead of
// queueing, counts every frame it does not show, asks for a key frame, and
// shows that key frame at once, with no old frames ahead of it.
TEST(VideoRoad, AStreamFasterThanTheDecoderIsThinnedNotQueued) {
  test::TempDir work;
  auto clip = test::x264_clip(work.path(), 1280, 720, 150);
  ASSERT_TRUE(clip) << "ffmpeg with x264 is needed";
  Program program;
  ASSERT_NE(program.port(), 0);
  auto phone = media_phone(program.port());
  ASSERT_TRUE(phone) << phone.error().full();
  ASSERT_TRUE(phone->stream_config(video_on(true, 1280, 720)));
  ASSERT_TRUE(phone->video_config(clip->config));
  // Back to back: the frames arrive far faster than one a decode.
  for (const auto& f : clip->frames) ASSERT_TRUE(phone->video_frame(f.data, f.key));
  bool asked = false;
  for (int i = 0; i < 10 && !asked; ++i) {
    auto control = phone->read_kind(PacketKind::CONTROL, 3000ms);
    ASSERT_TRUE(control) << control.error().full();
    auto body = test::payload_json(*control);
    asked = body && body->value("cmd", "") == "request_keyframe";
  }
  EXPECT_TRUE(asked) << "the program should ask for a key frame to resume from";

  // Every frame is either shown or counted as dropped.
  const std::regex counts("frames=([0-9]+) 1280x720 dropped=([0-9]+)");
  std::smatch m;
  std::string stats = program.stats();
  ASSERT_TRUE(std::regex_search(stats, m, counts)) << stats;
  const int shown = std::stoi(m[1]), dropped = std::stoi(m[2]);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(shown + dropped, int(clip->frames.size())) << stats;

  // The key frame the phone sends next is decoded straight away.
  auto live_sends = [&] {
    std::vector<int64_t> at;
    for (const auto& e : program.camera_log().sends)
      if (e.w == 1280) at.push_back(e.mono_ns);
    return at;
  };
  const size_t before = live_sends().size();
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t sent_ns = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  ASSERT_TRUE(phone->video_frame(clip->frames[0].data, true));
  ASSERT_TRUE(eventually([&] { return live_sends().size() > before; }, 3000ms));
  const int64_t shown_ns = live_sends()[before];
  EXPECT_GT(shown_ns, sent_ns);
  EXPECT_LT(shown_ns - sent_ns, 1'000'000'000) << "a backlog is ahead of the key frame";
  stats = program.stats();
  ASSERT_TRUE(std::regex_search(stats, m, counts)) << stats;
  EXPECT_EQ(std::stoi(m[1]), shown + 1) << stats;
  EXPECT_EQ(std::stoi(m[2]), dropped) << stats;
}
