// The camera library's own parts that run without a loopback device: the
// picture conversion, the device choice over a fake video4linux tree, and the
// reader scan over the real /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "loopback.h"
#include "row_pool.h"
#include "support/process.h"
#include "yuyv.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// YUYV stores two bytes for a pixel, so a line takes w * 2 bytes and the picture that times h:
// 1280 gives 2560, and 2560 * 720 gives 1843200. Zero in both fields is how a size is refused.
// That covers an empty or negative side, an odd width such as 1281, because two neighbouring
// pixels share their chroma, and a width as large as 8194.
TEST(YuyvFormat, Sizes) {
  struct Case {
    int32_t w, h;
    uint32_t bytesperline, sizeimage;
  };
  const Case cases[] = {
      {1280, 720, 2560, 1843200}, {640, 360, 1280, 460800}, {2, 1, 4, 4},  {0, 720, 0, 0},
      {1281, 720, 0, 0},          {1280, 0, 0, 0},          {-4, 4, 0, 0}, {8194, 8, 0, 0},
  };
  for (const auto& c : cases) {
    auto f = softcam::yuyv_format(c.w, c.h);
    EXPECT_EQ(f.bytesperline, c.bytesperline) << c.w << "x" << c.h;
    EXPECT_EQ(f.sizeimage, c.sizeimage) << c.w << "x" << c.h;
  }
}

TEST(YuyvConversion, KnownColours) {
  struct Case {
    uint8_t b, g, r;
    uint8_t y, u, v;
  };
  // Luma runs from 16 for black to 235 for white, not 0 to 255, and greys keep both chroma values
  // at the neutral 128. Mid grey 128 therefore lands on 126.
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
      {0, 255, 0, 144, 54, 34}, {255, 0, 0, 41, 240, 110},      {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    // The same colour goes in twice, so averaging the chroma of the pair cannot change it and the
    // table holds for a single colour.
    const uint8_t bgr[6] = {c.b, c.g, c.r, c.b, c.g, c.r};
    uint8_t out[4] = {};
    softcam::bgr_row_to_yuyv(bgr, out, 2);
    EXPECT_EQ(out[0], c.y);
    EXPECT_EQ(out[1], c.u);
    EXPECT_EQ(out[2], c.y);
    EXPECT_EQ(out[3], c.v);
  }
}

TEST(YuyvConversion, PairsShareChromaAndRowsStayApart) {
  // Row 0: black then white; row 1: red twice. 2 x 2 pixels.
  const uint8_t bgr[12] = {0, 0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255};
  uint8_t out[8];
  // The fill value 170 is none of the expected results, so a byte left unwritten fails its check.
  std::fill(std::begin(out), std::end(out), 0xAA);
  softcam::bgr_to_yuyv(bgr, out, 2, 2);
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(out[2], 235);
  EXPECT_EQ(out[1], 128);  // grey between black and white
  EXPECT_EQ(out[3], 128);
  // Row 1 starts at byte 4, that is w * 2, with no padding between rows.
  EXPECT_EQ(out[4], 82);
  EXPECT_EQ(out[5], 90);
  EXPECT_EQ(out[6], 82);
  EXPECT_EQ(out[7], 240);
}

TEST(YuyvConversion, FastRowMatchesThePlainRow) {
  // Every form this processor runs and the one the library takes, at every
  // width up to a few of the widest vector steps, so that the tails are
  // covered, and bytes spread over the whole range.
  auto forms = softcam::yuyv_row_forms();
  // The plain form has to come first; the other forms are held against its output below.
  ASSERT_FALSE(forms.empty());
  EXPECT_STREQ(forms.front().name, "plain");
  // The function callers use is compared like the others, so a wrong choice at run time shows as
  // well.
  forms.push_back({"chosen", softcam::bgr_row_to_yuyv});
  std::vector<uint8_t> bgr(100 * 3);
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    // A fixed seed makes a failure repeatable. The multiplication wraps at 32 bits, and the byte
    // is taken from bit 16 upwards because the low bits of such a generator repeat quickly.
    for (auto& b : bgr) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    // The first two rounds replace the spread bytes with all white and all black, where sums in
    // narrow vector lanes are at their extremes.
    if (round == 0) std::fill(bgr.begin(), bgr.end(), 255);
    if (round == 1) std::fill(bgr.begin(), bgr.end(), 0);
    for (size_t w = 2; w <= 100; w += 2) {
      std::vector<uint8_t> plain(w * 2, 0x55);
      softcam::bgr_row_to_yuyv_plain(bgr.data(), plain.data(), w);
      for (const auto& form : forms) {
        // The two buffers start with different fill bytes, so a byte that neither form writes
        // still makes them differ.
        std::vector<uint8_t> fast(w * 2, 0xAA);
        form.row(bgr.data(), fast.data(), w);
        ASSERT_EQ(fast, plain) << form.name << ", width " << w << ", round " << round;
      }
    }
  }
}

TEST(YuyvConversion, RowPoolGivesTheSameBytes) {
  const size_t w = 38, h = 37;  // rows that do not share out evenly
  std::vector<uint8_t> bgr(w * h * 3);
  for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = uint8_t(i * 31 + i / 7);
  std::vector<uint8_t> one(w * h * 2), shared(w * h * 2);
  softcam::bgr_to_yuyv(bgr.data(), one.data(), w, h);
  for (unsigned workers : {0u, 1u, 3u}) {
    softcam::RowPool pool(workers);
    for (int round = 0; round < 50; ++round) {
      std::fill(shared.begin(), shared.end(), 0);
      softcam::bgr_to_yuyv(pool, bgr.data(), shared.data(), w, h);
      ASSERT_EQ(shared, one) << workers << " workers, round " << round;
    }
    // Fewer threads than the pool has, and the camera's own choice, which
    // leaves the other helpers asleep.
    for (unsigned threads : {1u, 2u}) {
      for (int round = 0; round < 20; ++round) {
        std::fill(shared.begin(), shared.end(), 0);
        pool.run(
            h, [&](size_t y0, size_t y1) { softcam::bgr_to_yuyv(&bgr[y0 * w * 3], &shared[y0 * w * 2], w, y1 - y0); },
            threads);
        ASSERT_EQ(shared, one) << workers << " workers on " << threads << " threads, round " << round;
      }
    }
    std::fill(shared.begin(), shared.end(), 0);
    softcam::send_to_yuyv(pool, bgr.data(), shared.data(), w, h);
    EXPECT_EQ(shared, one) << workers << " workers, as the camera sends";
  }
  struct Size {
    size_t w, h;
    unsigned threads;
  };
  for (const Size& s : {Size{640, 360, 1}, Size{1920, 1080, 1}, Size{2160, 3840, 1}, Size{7680, 4320, 3}})
    EXPECT_EQ(softcam::send_threads(s.w, s.h), s.threads) << s.w << "x" << s.h;
}

namespace {

// The max_openers file is what tells a loopback device from a real camera in this tree. The name
// ends in a newline, as sysfs writes it, and the listing has to drop it.
void add_device(const fs::path& root, const std::string& node, const std::string& name, bool loopback) {
  fs::create_directories(root / node);
  std::ofstream(root / node / "name") << name << "\n";
  if (loopback) std::ofstream(root / node / "max_openers") << "10\n";
}

}  // namespace

// The devices are created out of order, and as text video10 would sort before video2, so the order
// checked here needs a numeric comparison. A missing tree gives an empty list, not an exception.
TEST(LoopbackDevices, ListedByNumberWithoutOtherCameras) {
  tamsorin::test::TempDir dir;
  const fs::path root = dir.path();
  add_device(root, "video10", "Tamsorin Virtual Camera", true);
  add_device(root, "video2", "Dummy video device (0x0000)", true);
  add_device(root, "video0", "Integrated Camera", false);
  fs::create_directories(root / "v4l-subdev0");
  auto devices = softcam::list_loopback_devices(root.string());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].index, 2);
  EXPECT_EQ(devices[0].node, "/dev/video2");
  EXPECT_EQ(devices[1].name, "Tamsorin Virtual Camera");
  EXPECT_EQ(devices[1].node, "/dev/video10");
  EXPECT_TRUE(softcam::list_loopback_devices((root / "missing").string()).empty());
}

TEST(LoopbackDevices, ChoiceTakesOurLabelAndNeverAnotherProgramsDevice) {
  using D = softcam::LoopbackDevice;
  const std::vector<D> ours{{2, "Dummy video device (0x0000)", "/dev/video2"},
                            {10, "Tamsorin Virtual Camera", "/dev/video10"}};
  EXPECT_EQ(softcam::choose_device(ours)->node, "/dev/video10");
  // Pictures written there would reach the other program's viewers.
  const std::vector<D> others{{4, "OBS", "/dev/video4"}, {7, "Other", "/dev/video7"}};
  // Without a matching label the result is empty; there is no fallback to the first device in the
  // list.
  EXPECT_FALSE(softcam::choose_device(others));
  EXPECT_FALSE(softcam::choose_device({}));
}

namespace {

// A folder of the test's own in the system's temporary folder: the reader
// tests run again as an ordinary user, who may not write into the build tree.
class OwnDir {
 public:
  OwnDir() {
    std::string tmpl = (fs::temp_directory_path() / "tamsorin-readers-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = fs::canonical(tmpl);
  }
  ~OwnDir() {
    std::error_code ec;
    fs::permissions(path_ / "400" / "fd", fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// A process whose descriptors cannot be listed tells nothing: for an ordinary
// user that is root's every process, and counting them as readers kept the
// camera from ever being idle.
TEST(LoopbackReaders, AProcessThatCannotBeSeenIntoIsNoReader) {
  OwnDir dir;
  const fs::path proc = dir.path();
  fs::create_directories(proc / "100" / "fd");
  fs::create_directories(proc / "200");  // ended: its fd folder is gone
  // As root a mode does not stop opendir, so one entry is no folder at all.
  fs::create_directories(proc / "300");
  std::ofstream(proc / "300" / "fd");
  fs::create_directories(proc / "400" / "fd");
  fs::permissions(proc / "400" / "fd", fs::perms::none);
  EXPECT_FALSE(softcam::other_process_holds(proc, "/dev/video10", 1));
  // One whose descriptors can be read and that holds the node is one.
  fs::create_symlink("/dev/video10", proc / "100" / "fd" / "3");
  EXPECT_TRUE(softcam::other_process_holds(proc, "/dev/video10", 1));
  EXPECT_FALSE(softcam::other_process_holds(proc, "/dev/video10", 100)) << "our own process is never a reader";
}

TEST(LoopbackReaders, SeesAnotherProcessHoldingTheNode) {
  OwnDir dir;
  const std::string node = (dir.path() / "video9").string();
  std::ofstream(node) << "x";
  const pid_t self = getpid();
  EXPECT_FALSE(softcam::other_process_holds("/proc", node, self));

  // This process's own descriptor (the writer) does not count.
  std::ifstream mine(node);
  EXPECT_FALSE(softcam::other_process_holds("/proc", node, self));

  // The shell becomes the sleep, so that once it is waited for nothing holds
  // the node any more.
  tamsorin::test::Child reader({"sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 30", node});
  ASSERT_TRUE(reader.wait_for("ready"));
  EXPECT_TRUE(softcam::other_process_holds("/proc", node, self));
  reader.kill(9);
  reader.wait();
  EXPECT_FALSE(softcam::other_process_holds("/proc", node, self));
}

// Where the driver keeps no priorities they tell nothing, rather than "no
// other handle", so that the camera falls back on the scan.
TEST(LoopbackReaders, APriorityThatCannotBeReadTellsNothing) {
  OwnDir dir;
  const std::string node = (dir.path() / "video9").string();
  std::ofstream(node) << "x";
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(softcam::lower_priority(fd));
  EXPECT_FALSE(softcam::other_handle_open(fd).has_value());
  ::close(fd);
}

// Users run the program without privileges, where /proc hides root's
// processes: the reader tests above run again as uid 65534.
TEST(LoopbackReaders, HoldForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already an ordinary user";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  tamsorin::test::Child again(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", self,
       "--gtest_filter=LoopbackReaders.*-LoopbackReaders.HoldForAnOrdinaryUser", "--gtest_color=no"},
      {{"HOME", "/tmp"}});
  std::string out;
  while (auto l = again.read_line(60s)) out += *l + "\n";
  auto status = again.wait(60s);
  ASSERT_TRUE(status) << out;
  EXPECT_EQ(*status, 0) << out << again.stderr_text();
  EXPECT_NE(out.find("[  PASSED  ] 3 tests."), std::string::npos) << out;
}
