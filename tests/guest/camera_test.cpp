// The virtual camera against the real loopback driver, as root on a machine
// whose kernel has the driver but no device yet (tests/guest/run.sh boots one).
// The tests build on each other and run in this order: registration loads the
// module, the library and the sink use its device, the program feeds it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>

#include "frame/placeholder.h"
#include "support/process.h"
#include "unit/video/h264_clip.h"
#include "video/vcam.h"
#include "video/vcam_sink.h"
#include "video/virtual_camera.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The node of our labelled device, "" when there is none.
std::string our_node() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kVideo4LinuxDir, ec)) {
    std::string name = read_file(e.path() / "name");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name == kCameraName && fs::exists(e.path() / "max_openers")) return "/dev/" + e.path().filename().string();
  }
  return "";
}

int loopback_devices() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kVideo4LinuxDir, ec)) n += fs::exists(e.path() / "max_openers");
  return n;
}

// The capabilities the device offers a new opener right now.
uint32_t device_caps(const std::string& node) {
  int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) return 0;
  v4l2_capability cap{};
  uint32_t caps = 0;
  if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) caps = cap.device_caps;
  ::close(fd);
  return caps;
}

// Registration's own code path, with the privileged step run directly (the
// test is root already) instead of through the password prompt.
VcamSystem direct_system() {
  VcamSystem sys;
  sys.run = [](const std::vector<std::string>& argv) -> Result<ProcessExit> {
    EXPECT_EQ(fs::path(argv.at(0)).filename(), "pkexec");
    return run_process(std::vector<std::string>(argv.begin() + 1, argv.end()));
  };
  return sys;
}

// Frames as a V4L2 application reads them: v4l2-ctl with mmap streaming.
struct Capture {
  int width = 0, height = 0;
  std::string format;
  std::vector<uint8_t> frame;  // the last frame, packed 4:2:2
  std::string error;

  // Luma and chroma at a pixel.
  std::array<int, 3> yuv(int x, int y) const {
    const size_t row = size_t(y) * size_t(width) * 2;
    const size_t pair = row + size_t(x / 2) * 4;
    return {frame[row + size_t(x) * 2], frame[pair + 1], frame[pair + 3]};
  }
};

Capture capture(const std::string& node, int count = 2) {
  Capture c;
  test::TempDir dir;
  const std::string file = dir.path() + "/frames";
  test::Child fmt({"v4l2-ctl", "-d", node, "--get-fmt-video"});
  std::string all;
  while (auto l = fmt.read_line(10s)) all += *l + "\n";
  fmt.wait();
  std::smatch m;
  if (std::regex_search(all, m, std::regex(R"(Width/Height\s*:\s*(\d+)/(\d+))"))) {
    c.width = std::stoi(m[1]);
    c.height = std::stoi(m[2]);
  }
  if (std::regex_search(all, m, std::regex(R"(Pixel Format\s*:\s*'(\w+)')"))) c.format = m[1];
  test::Child reader(
      {"v4l2-ctl", "-d", node, "--stream-mmap", "--stream-count=" + std::to_string(count), "--stream-to=" + file});
  auto status = reader.wait(30s);
  if (!status || *status != 0) {
    c.error = "v4l2-ctl: " + reader.stderr_text() + all;
    if (!status) reader.kill(9);
    return c;
  }
  std::string bytes = read_file(file);
  const size_t size = size_t(c.width) * size_t(c.height) * 2;
  if (size == 0 || bytes.size() != size * size_t(count)) {
    c.error = "read " + std::to_string(bytes.size()) + " bytes for " + std::to_string(count) + " frames of " + all;
    return c;
  }
  c.frame.assign(bytes.end() - long(size), bytes.end());
  return c;
}

bool near(const std::array<int, 3>& got, const test::Yuv& want, int tolerance) {
  return std::abs(got[0] - want.y) <= tolerance && std::abs(got[1] - want.u) <= tolerance &&
         std::abs(got[2] - want.v) <= tolerance;
}

std::string text(const std::array<int, 3>& v) {
  return std::to_string(v[0]) + "/" + std::to_string(v[1]) + "/" + std::to_string(v[2]);
}

// The four quadrant colours at the centres of the quadrants.
void expect_quadrants(const Capture& c, int tolerance) {
  ASSERT_TRUE(c.error.empty()) << c.error;
  const int w = c.width, h = c.height;
  const std::pair<std::pair<int, int>, test::Yuv> spots[] = {
      {{w / 4, h / 4}, test::kRed},
      {{3 * w / 4, h / 4}, test::kGreen},
      {{w / 4, 3 * h / 4}, test::kBlue},
      {{3 * w / 4, 3 * h / 4}, test::kWhite},
  };
  for (const auto& [at, want] : spots) {
    const auto got = c.yuv(at.first, at.second);
    EXPECT_TRUE(near(got, want, tolerance)) << "at " << at.first << "," << at.second << ": " << text(got) << " for "
                                            << int(want.y) << "/" << int(want.u) << "/" << int(want.v);
  }
}

// The idle picture: its dark field in the corners and its light ring.
bool shows_idle(const Capture& c) {
  if (!c.error.empty() || c.width == 0) return false;
  const I420Frame want = placeholder_frame(uint64_t(c.width), uint64_t(c.height));
  for (auto [x, y] : {std::pair{4, 4}, {c.width - 5, c.height - 5}, {c.width / 2, c.height / 2}}) {
    const int y_want = want.data[size_t(y) * size_t(c.width) + size_t(x)];
    if (std::abs(c.yuv(x, y)[0] - y_want) > 6) return false;
  }
  return true;
}

// Sends the quadrant picture about 30 times a second until stopped.
class Feeder {
 public:
  explicit Feeder(CameraBackend& cam) : cam_(cam), pic_(test::quadrants(cam.size().first, cam.size().second)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        (void)cam_.send_frame(pic_);
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  CameraBackend& cam_;
  I420Frame pic_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int exit_code(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  return r ? r->code : -1;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

}  // namespace

TEST(GuestRegistration, LoadsTheModuleLikeTheSetupButtonAndKeepsItForTheNextBoot) {
  ASSERT_FALSE(fs::exists("/sys/module/v4l2loopback")) << "the guest must start without the driver";
  ASSERT_FALSE(vcam_registered());
  EXPECT_EQ(vcam_status().fix, "win_register");

  auto r = register_vcam(direct_system());
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "Tamsorin Virtual Camera registered");
  EXPECT_TRUE(vcam_registered());
  EXPECT_TRUE(vcam_status().ready);
  ASSERT_NE(our_node(), "");
  EXPECT_EQ(read_file("/sys/module/v4l2loopback/parameters/exclusive_caps").substr(0, 1), "Y");

  const std::string load = "v4l2loopback\n";
  const std::string options = "options v4l2loopback exclusive_caps=1 card_label=\"Tamsorin Virtual Camera\"\n";
  EXPECT_EQ(read_file("/etc/modules-load.d/tamsorin.conf"), load);
  EXPECT_EQ(read_file("/etc/modprobe.d/tamsorin.conf"), options);
  // The module tools read the entry as our two options.
  test::Child config({"modprobe", "-c"});
  bool seen = false;
  while (auto l = config.read_line(10s)) seen = seen || *l == options.substr(0, options.size() - 1);
  config.wait();
  EXPECT_TRUE(seen);

  // Registering again changes nothing.
  auto again = register_vcam(direct_system());
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(loopback_devices(), 1);
  EXPECT_EQ(read_file("/etc/modules-load.d/tamsorin.conf"), load);
  EXPECT_EQ(read_file("/etc/modprobe.d/tamsorin.conf"), options);
}

TEST(GuestLibrary, CreateFramesDeleteAgainAndAgain) {
  const std::string node = our_node();
  ASSERT_NE(node, "");
  const auto lib = find_softcam_dll();
  ASSERT_TRUE(lib);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto cam = open_virtual_camera_at(lib, 640, 360);
    ASSERT_TRUE(cam) << cam.error().full();
    if (round == 0) {
      // One writer at a time.
      auto second = open_virtual_camera_at(lib, 640, 360);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), "Could not create the virtual camera (is another Tamsorin window running?)");
    }
    {
      Feeder feed(**cam);
      const Capture c = capture(node);
      ASSERT_TRUE(c.error.empty()) << c.error;
      EXPECT_EQ(c.width, 640);
      EXPECT_EQ(c.height, 360);
      EXPECT_EQ(c.format, "YUYV");
      // Straight from the picture: only the colour conversions in between.
      expect_quadrants(c, 2);
    }
    cam->reset();
    // Closing hands the output side back for the next camera.
    EXPECT_NE(device_caps(node) & V4L2_CAP_VIDEO_OUTPUT, 0u);
  }
}

TEST(GuestLibrary, ConnectedWhileAReaderReadsAndNotWithinASecondAfter) {
  const std::string node = our_node();
  auto cam = open_virtual_camera_at(find_softcam_dll(), 320, 240);
  ASSERT_TRUE(cam) << cam.error().full();
  Feeder feed(**cam);
  EXPECT_TRUE((*cam)->idle());
  auto reader = std::make_unique<test::Child>(std::vector<std::string>{
      "v4l2-ctl", "-d", node, "--stream-mmap", "--stream-count=100000", "--stream-to=/dev/null"});
  ASSERT_TRUE(eventually([&] { return !(*cam)->idle(); }, 5s));
  // Still connected while it reads on.
  const auto hold = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < hold) {
    ASSERT_FALSE((*cam)->idle());
    std::this_thread::sleep_for(50ms);
  }
  reader->kill(9);
  reader->wait();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return (*cam)->idle(); }, 3s));
  EXPECT_LE(std::chrono::steady_clock::now() - gone, 1000ms);
}

TEST(GuestSink, ResizesOnlyWhileNobodyReadsAndSurvivesOffAndOn) {
  const std::string node = our_node();
  auto stats = std::make_shared<VideoStats>();
  stats->vcam_enabled = true;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  VcamSink sink(stats, [&](uint32_t w, uint32_t h) { sizes.emplace_back(w, h); });
  auto feed = [&](uint64_t w, uint64_t h, int n) {
    const I420Frame pic = test::quadrants(w, h);
    for (int i = 0; i < n; ++i) {
      sink.tick(w, h);
      sink.push(pic);
      std::this_thread::sleep_for(33ms);
    }
  };
  feed(1280, 720, 3);
  ASSERT_NE(sink.camera(), nullptr) << stats->vcam_error.get().value_or("");
  EXPECT_EQ(stats->vcam_device.get(), "Tamsorin Virtual Camera");

  // Nobody reads: a new size makes a new camera of that size.
  feed(640, 360, 3);
  ASSERT_NE(sink.camera(), nullptr) << stats->vcam_error.get().value_or("");
  EXPECT_EQ(sink.camera()->size(), std::make_pair(uint64_t(640), uint64_t(360)));
  EXPECT_EQ(sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{1280, 720}, {640, 360}}));
  {
    test::Child reader({"v4l2-ctl", "-d", node, "--stream-mmap", "--stream-count=100000", "--stream-to=/dev/null"});
    ASSERT_TRUE(eventually(
        [&] {
          feed(640, 360, 1);
          return !sink.camera()->idle();
        },
        5s));
    // Someone reads: the camera keeps its size and letterboxes.
    feed(1280, 720, 5);
    EXPECT_EQ(sink.camera()->size(), std::make_pair(uint64_t(640), uint64_t(360)));
    reader.kill(9);
    reader.wait();
  }

  // Off: the device is free again; on: a camera comes back at once after the
  // refresh that the setting change brings.
  stats->vcam_enabled = false;
  sink.tick(640, 360);
  EXPECT_EQ(sink.camera(), nullptr);
  EXPECT_FALSE(stats->vcam_device.get());
  EXPECT_NE(device_caps(node) & V4L2_CAP_VIDEO_OUTPUT, 0u);
  stats->vcam_enabled = true;
  sink.last_attempt.reset();
  sink.tick(640, 360);
  ASSERT_NE(sink.camera(), nullptr) << stats->vcam_error.get().value_or("");
  std::atomic<bool> stop{false};
  std::thread pictures([&] {
    const I420Frame pic = test::quadrants(640, 360);
    while (!stop) {
      sink.push(pic);
      std::this_thread::sleep_for(33ms);
    }
  });
  const Capture c = capture(node);
  stop = true;
  pictures.join();
  EXPECT_EQ(c.width, 640);
  expect_quadrants(c, 2);
}

namespace {

// An ordinary user's account for the program where a test needs one.
constexpr const char* kUser = "65534";

// The command under the ordinary user's ids, without root's groups.
std::vector<std::string> as_user(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"setpriv", std::string("--reuid=") + kUser, std::string("--regid=") + kUser, "--clear-groups", "--"});
  return argv;
}

// The real program, headless, with a home of its own.
struct Program {
  explicit Program(const std::string& home, bool ordinary_user = false, const std::string& log = "warn")
      : child(ordinary_user ? as_user({test::build_path("tamsorin"), "--headless"})
                            : std::vector<std::string>{test::build_path("tamsorin"), "--headless"},
              {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}, {"TAMSORIN_LOG", log}}) {
    if (auto l = child.wait_for("PORT ", 60s)) port = std::stoi(l->substr(5));
  }
  ~Program() {
    child.kill();
    child.wait();
  }
  // Waits for a statistics line that names the camera.
  bool camera_open(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
      if (auto l = child.wait_for("STATS ", 2s);
          l && l->find("vcam=Some(\"Tamsorin Virtual Camera\")") != std::string::npos)
        return true;
    return false;
  }
  test::Child child;
  int port = 0;
};

// An H.264 file as the phone would record it: the clip a few times over,
// each time from its key frame.
std::string clip_file(const std::string& dir, int rounds = 6, uint64_t width = 640, uint64_t height = 480) {
  const test::Clip clip = test::openh264_clip(width, height, 30);
  const std::string path = dir + "/clip-" + std::to_string(width) + "x" + std::to_string(height) + ".h264";
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(clip.config.data()), std::streamsize(clip.config.size()));
  for (int round = 0; round < rounds; ++round)
    for (const auto& f : clip.frames)
      out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
  return path;
}

// The size the driver says its device carries ("640x360" of
// "YUYV:640x360@30"), "" while no writer has set one.
std::string driver_size(const std::string& node) {
  const std::string text = read_file(fs::path(kVideo4LinuxDir) / fs::path(node).filename() / "format");
  const auto colon = text.find(':'), at = text.find('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) return "";
  return text.substr(colon + 1, at - colon - 1);
}

// The pictures a second that v4l2-ctl prints ("<<<< 21.50 fps") while it
// reads `count` pictures from the device; its first figure is left out, since
// that second begins with the pictures the driver already held.
std::vector<double> reader_pace(const std::string& node, int count) {
  test::Child reader(
      {"v4l2-ctl", "-d", node, "--stream-mmap", "--stream-count=" + std::to_string(count), "--stream-to=/dev/null"});
  if (!reader.wait(60s)) {
    reader.kill(9);
    reader.wait();
  }
  const std::string out = reader.stderr_text();
  static const std::regex fps(R"(([0-9]+\.[0-9]+) fps)");
  std::vector<double> pace;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), fps); it != std::sregex_iterator(); ++it)
    pace.push_back(std::stod((*it)[1]));
  if (!pace.empty()) pace.erase(pace.begin());
  return pace;
}

// The test phone as the program's own user (no PIN is asked), sending `clip`
// of width x height at 30 pictures a second.
std::unique_ptr<test::Child> user_phone(int port, const std::string& clip, uint64_t width, uint64_t height) {
  const std::string config = R"({"video":{"enabled":true,"width":)" + std::to_string(width) + R"(,"height":)" +
                             std::to_string(height) + R"(,"fps":30,"codec":"h264","facing":"back","rotation":0}})";
  return std::make_unique<test::Child>(as_user({test::build_path("testphone"), "127.0.0.1", std::to_string(port),
                                                "--config", config, "--video", clip, "--fps", "30", "--seconds", "0"}));
}

// A home and a work folder that the ordinary user may write into, and the
// camera's node open to everyone as a user's udev rule would make it.
struct UserHome {
  explicit UserHome(const std::string& node) : home(work.path() + "/home") {
    fs::create_directories(home);
    chmod_ok = ::chmod(node.c_str(), 0666) == 0;
  }
  // Gives the folders (and what was made in them since) to the user.
  bool hand_over() {
    bool ok = true;
    for (const auto& e : fs::recursive_directory_iterator(work.path()))
      ok = ok && ::chown(e.path().c_str(), 65534, 65534) == 0;
    return ok && ::chown(work.path().c_str(), 65534, 65534) == 0;
  }
  test::TempDir work;
  std::string home;
  bool chmod_ok = false;
};

}  // namespace

TEST(GuestProgram, FeedsThePhonesPictureAndTheIdlePictureAndDoesSoAgainAfterARestart) {
  const std::string node = our_node();
  ASSERT_NE(node, "");
  test::TempDir work;
  const std::string home = work.path() + "/home";
  fs::create_directories(home);
  const std::string clip = clip_file(work.path());
  ASSERT_GT(fs::file_size(clip), 1000u);

  {
    Program program(home);
    ASSERT_NE(program.port, 0) << program.child.stderr_text();
    ASSERT_TRUE(program.camera_open(30s)) << program.child.stderr_text();
    // Before any phone: the idle picture at the saved size.
    Capture idle = capture(node);
    EXPECT_EQ(idle.width, 1280) << idle.error;
    EXPECT_TRUE(shows_idle(idle)) << idle.error;

    const std::string config =
        R"({"video":{"enabled":true,"width":640,"height":480,"fps":30,"codec":"h264","facing":"back","rotation":0}})";
    test::Child phone({test::build_path("testphone"), "127.0.0.1", std::to_string(program.port), "--config", config,
                       "--video", clip, "--fps", "30", "--seconds", "0"});
    // A 4:3 picture becomes a 16:9 camera of its width while nobody reads.
    ASSERT_TRUE(program.child.wait_for("VCAM 640x360", 20s)) << program.child.stderr_text();
    const Capture live = capture(node);
    EXPECT_EQ(live.width, 640);
    EXPECT_EQ(live.height, 360);
    // Through the encoder, the decoder and the fitting.
    expect_quadrants(live, 24);
    auto ended = phone.wait(30s);
    ASSERT_TRUE(ended) << "the phone did not finish";
    // The stream ended: the idle picture follows.
    Capture after;
    EXPECT_TRUE(eventually(
        [&] {
          after = capture(node, 1);
          return shows_idle(after);
        },
        10s))
        << after.error;
    EXPECT_EQ(after.width, 640);
  }

  // The next start of the program gets the camera again.
  Program again(home);
  ASSERT_NE(again.port, 0) << again.child.stderr_text();
  ASSERT_TRUE(again.camera_open(30s)) << again.child.stderr_text();
  const Capture c = capture(node);
  EXPECT_EQ(c.width, 640) << c.error;
  EXPECT_TRUE(shows_idle(c)) << c.error;
}

// Nobody else has the device open: the ordinary user's camera takes the size
// of each phone's picture, as the driver reports it.
TEST(GuestProgram, AnOrdinaryUsersCameraTakesEachPhonesSizeWhileNobodyReads) {
  const std::string node = our_node();
  ASSERT_NE(node, "");
  UserHome user(node);
  ASSERT_TRUE(user.chmod_ok);
  const std::string small = clip_file(user.work.path(), 10, 640, 480);
  const std::string large = clip_file(user.work.path(), 10, 1280, 720);
  ASSERT_TRUE(user.hand_over());

  Program program(user.home, true, "warn,tamsorin_lib::video=info");
  ASSERT_NE(program.port, 0) << program.child.stderr_text();
  ASSERT_TRUE(program.camera_open(30s)) << program.child.stderr_text();
  EXPECT_EQ(driver_size(node), "1280x720");
  struct Step {
    std::string clip;
    uint64_t width, height;
    std::string camera;
  };
  for (const Step& step : {Step{small, 640, 480, "640x360"}, Step{large, 1280, 720, "1280x720"}}) {
    SCOPED_TRACE(std::to_string(step.width) + "x" + std::to_string(step.height) + " phone");
    auto phone = user_phone(program.port, step.clip, step.width, step.height);
    ASSERT_TRUE(program.child.wait_for("VCAM " + step.camera, 20s)) << program.child.stderr_text();
    EXPECT_TRUE(eventually([&] { return driver_size(node) == step.camera; }, 2s)) << driver_size(node);
    // A reader that comes now gets the phone's pictures at that size.
    const auto pace = reader_pace(node, 120);
    std::cout << "guest figure: (a) " << step.width << "x" << step.height << " phone: the driver reports "
              << driver_size(node) << ", a reader got " << ::testing::PrintToString(pace) << " pictures a second\n";
    EXPECT_FALSE(pace.empty());
    auto ended = phone->wait(60s);
    ASSERT_TRUE(ended) << "the phone did not finish";
    EXPECT_EQ(*ended, 0) << phone->stderr_text();
  }
  EXPECT_EQ(program.child.stderr_text().find("vcam resize"), std::string::npos) << program.child.stderr_text();
}

namespace {

// Once another user's reader has left, the next phone's pictures make the
// camera again at their size.
void remade_once_the_reader_is_gone(Program& program, const std::string& node, const std::string& dir) {
  const std::string clip = clip_file(dir, 10, 640, 480);
  ASSERT_EQ(::chown(clip.c_str(), 65534, 65534), 0);
  auto phone = user_phone(program.port, clip, 640, 480);
  ASSERT_TRUE(program.child.wait_for("VCAM 640x360", 20s)) << program.child.stderr_text();
  EXPECT_TRUE(eventually([&] { return driver_size(node) == "640x360"; }, 2s)) << driver_size(node);
  const auto pace = reader_pace(node, 120);
  std::cout << "guest figure: (c) 640x480 phone after root's reader left: the driver reports " << driver_size(node)
            << ", a new reader got " << ::testing::PrintToString(pace) << " pictures a second\n";
  EXPECT_FALSE(pace.empty());
  auto ended = phone->wait(60s);
  ASSERT_TRUE(ended) << "the phone did not finish";
  EXPECT_EQ(*ended, 0) << phone->stderr_text();
}

}  // namespace

// Seconds of the phone's 50 in which the program's pictures reached the
// reader, at the least. Their pace follows the host's load (19 to 32 a second
// without busy threads, 3 to 27 beside them, so it is no bound), but a steady
// camera fed the reader in 48 to 51 seconds either way, while under a camera
// made again for every picture the reader lost its stream after 15 to 37.
constexpr size_t kFedSeconds = 40;

// The program as an ordinary user cannot see into root's processes, so a
// reader of root's may be reading the camera at any time: the camera it reads
// is kept as it is, at its size, for as long as it reads, and the phone's
// pictures reach it at the phone's pace.
TEST(GuestProgram, AReaderOfAnotherUserKeepsItsCameraAndItsPace) {
  const std::string node = our_node();
  ASSERT_NE(node, "");
  ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
  test::TempDir work;
  const std::string home = work.path() + "/home";
  fs::create_directories(home);
  // 50 s of pictures at 30 a second.
  const std::string clip = clip_file(work.path(), 50);
  for (const auto& p : {fs::path(work.path()), fs::path(home), fs::path(clip)})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;

  // The camera's own log lines say when it is made again.
  Program program(home, true, "warn,tamsorin_lib::video=info");
  ASSERT_NE(program.port, 0) << program.child.stderr_text();
  ASSERT_TRUE(program.camera_open(30s)) << program.child.stderr_text();
  // Root's reader holds the idle picture's size when the phone's other size comes.
  test::Child reader({"v4l2-ctl", "-d", node, "--stream-mmap", "--stream-count=100000", "--stream-to=/dev/null"});
  const std::string config =
      R"({"video":{"enabled":true,"width":640,"height":480,"fps":30,"codec":"h264","facing":"back","rotation":0}})";
  // The phone as the program's own user, so that no PIN is asked.
  test::Child phone(as_user({test::build_path("testphone"), "127.0.0.1", std::to_string(program.port), "--config",
                             config, "--video", clip, "--fps", "30", "--seconds", "0"}));
  auto ended = phone.wait(120s);
  ASSERT_TRUE(ended) << "the phone did not finish";
  EXPECT_EQ(*ended, 0) << phone.stderr_text();
  const std::string held = driver_size(node);
  reader.kill(2);
  reader.wait(5s);

  // v4l2-ctl marks each picture with a character and ends each second with
  // its pace ("<<<< 30.00 fps"): the pictures between two marks are one
  // second's.
  const std::string out = reader.stderr_text();
  std::vector<int> pace;
  int frames = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '<' || out[i] == 'K') ++frames;
    if (out.compare(i, 4, " fps") == 0) {
      pace.push_back(frames);
      frames = 0;
    }
  }
  const auto fed = size_t(std::count_if(pace.begin(), pace.end(), [](int f) { return f > 0; }));
  std::printf("guest figure: pictures reached the reader in %zu seconds, per second %s\n", fed,
              ::testing::PrintToString(pace).c_str());
  EXPECT_GE(fed, kFedSeconds) << "pace per second: " << ::testing::PrintToString(pace);
  // Made once: the one camera of the start, never again.
  int made = 0;
  while (program.child.read_line(0ms)) {
  }
  for (const auto& l : program.child.lines()) made += l.rfind("VCAM ", 0) == 0;
  EXPECT_EQ(made, 1) << program.child.stderr_text();
  const std::string log = program.child.stderr_text();
  EXPECT_EQ(log.find("vcam resize"), std::string::npos) << log;
  std::cout << "guest figure: (b) 640x480 phone under root's reader: the driver reports " << held << ", the reader got "
            << ::testing::PrintToString(pace) << " pictures a second\n";
  EXPECT_EQ(held, "1280x720");
  remade_once_the_reader_is_gone(program, node, work.path());
}

TEST(GuestForeignDevice, AModuleLoadedByAnotherProgramIsNeverWrittenInto) {
  // Another program's device and no device of ours: the module is loaded
  // afresh under another label, on a machine that was never registered.
  ASSERT_EQ(exit_code({"modprobe", "-r", "v4l2loopback"}), 0);
  fs::remove("/etc/modprobe.d/tamsorin.conf");
  ASSERT_EQ(exit_code({"modprobe", "v4l2loopback", "exclusive_caps=1", "card_label=OBS Virtual Camera"}), 0);
  ASSERT_FALSE(vcam_registered());
  auto cam = open_virtual_camera(640, 360);
  ASSERT_FALSE(cam);
  EXPECT_EQ(cam.error().message(),
            "There is no Tamsorin Virtual Camera device yet. Open Setup and register the camera.");

  // Registering adds our device where the driver can, and says what to do
  // where it cannot.
  auto r = register_vcam(direct_system());
  if (fs::exists("/dev/v4l2loopback")) {
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(loopback_devices(), 2);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kModuleCannotAdd);
    EXPECT_EQ(loopback_devices(), 1);
  }
}
