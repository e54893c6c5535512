// The camera library loader and the camera over it, against real libraries:
// the test camera beside the test programs and its broken variants.
#include "video/virtual_camera.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frame/rgb.h"
#include "support/process.h"
#include "unit/video/fakecam.h"
#include "unit/video/h264_clip.h"
#include "video/vcam.h"

namespace fs = std::filesystem;
using namespace tamsorin;

namespace {

// The parent folders come first because ofstream does not create them. The stream is a temporary,
// so the file is closed by the end of the statement.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// RTLD_NOLOAD makes dlopen return a handle only if the library is already in the process, without
// loading it. A successful probe adds a reference, which dlclose gives back, so asking does not
// change the answer.
bool still_loaded(const fs::path& lib) {
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

}  // namespace

TEST(FindSoftcam, TakesTheFirstPlaceThatExists) {
  struct Case {
    std::vector<std::string> present;
    std::string expected;  // "" for none
  };
  // The second and third cases hold two candidates and expect the one in the subfolder to win over
  // the plain file. The last has a wrong file name in one folder and the right name in a folder
  // that is not searched, so nothing is found.
  const Case cases[] = {
      {{}, ""},
      {{"softcam/softcam.so", "softcam.so"}, "softcam/softcam.so"},
      {{"resources/softcam/softcam.so", "softcam.so"}, "resources/softcam/softcam.so"},
      {{"softcam.so"}, "softcam.so"},
      {{"softcam/other.so", "resources/softcam.so"}, ""},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's files from being found by the next.
    test::TempDir dir;
    for (const auto& p : c.present) touch(fs::path(dir.path()) / p);
    auto found = find_softcam_dll_in(dir.path());
    if (c.expected.empty()) {
      EXPECT_FALSE(found) << *found;
    } else {
      ASSERT_TRUE(found) << c.expected;
      EXPECT_EQ(*found, fs::path(dir.path()) / c.expected);
    }
  }
}

TEST(FindSoftcam, TheTestProgramsFindTheTestCamera) {
  auto found = find_softcam_dll();
  ASSERT_TRUE(found);
  // Compares the files themselves, so two spellings of the same path still match.
  EXPECT_TRUE(fs::equivalent(*found, TAMSORIN_FAKECAM_LIB));
}

TEST(OpenVirtualCamera, FailureTextsFromRealFiles) {
  test::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "softcam.so";
  fs::create_directories(folder);
  const fs::path partial = fs::path(TAMSORIN_FAKECAM_VARIANTS) / "partial" / "softcam.so";
  const fs::path null_create = fs::path(TAMSORIN_FAKECAM_VARIANTS) / "null" / "softcam.so";

  // Having no path at all gets a message of its own, distinct from a load that fails.
  auto none = open_virtual_camera_at(std::nullopt, 1280, 720);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "softcam.so not found");

  // A folder with the library's name counts as found, and fails to load.
  auto found = find_softcam_dll_in(dir.path());
  ASSERT_TRUE(found);
  auto as_folder = open_virtual_camera_at(found, 1280, 720);
  ASSERT_FALSE(as_folder);
  EXPECT_EQ(as_folder.error().message(), "loading " + folder.string());
  // Only the presence of a cause is checked here, not its wording.
  EXPECT_NE(as_folder.error().cause(), nullptr);

  auto missing = open_virtual_camera_at(partial, 1280, 720);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "GetProcAddress failed");
  ASSERT_NE(missing.error().cause(), nullptr);
  // The outer message is general; the name of the missing function is found one level down, in the
  // cause.
  EXPECT_NE(missing.error().cause()->message().find("scIsConnected"), std::string::npos);
  // Some functions are missing, so the open fails after loading, and the library must be released
  // again on that path.
  EXPECT_FALSE(still_loaded(partial));

  // A refusal says why: without our labelled device the user is sent to
  // Setup; with it, someone else holds the device.
  const fs::path sysfs = fs::path(dir.path()) / "video4linux";
  struct Refusal {
    std::string label;
    std::string text;
  };
  // A device with someone else's label counts the same as no device, so the first two cases share
  // a text. Only our own label changes the answer.
  const Refusal refusals[] = {
      {"", "There is no Tamsorin Virtual Camera device yet. Open Setup and register the camera."},
      {"OBS Virtual Camera", "There is no Tamsorin Virtual Camera device yet. Open Setup and register the camera."},
      {"Tamsorin Virtual Camera", "Could not create the virtual camera (is another Tamsorin window running?)"},
  };
  for (const auto& r : refusals) {
    // Clears the device left by the previous case, so each label is tried alone.
    fs::remove_all(sysfs);
    fs::create_directories(sysfs);
    if (!r.label.empty()) {
      fs::create_directories(sysfs / "video4");
      // The label is written with a line end, so the third case matches only if the reader copes
      // with it.
      std::ofstream(sysfs / "video4" / "name") << r.label << "\n";
      std::ofstream(sysfs / "video4" / "max_openers") << "10\n";
    }
    // The second attempt runs after the library has been unloaded once and must give the same text
    // and unload again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = open_virtual_camera_at(null_create, 1280, 720, sysfs);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), r.text) << "label " << r.label;
      EXPECT_FALSE(still_loaded(null_create));
    }
  }
}

TEST(VirtualCameraTest, SizesAreCutToMultiplesOfFour) {
  test::FakeCam fake;
  struct Case {
    uint64_t w, h, cam_w, cam_h;
  };
  // Each side is rounded down by itself: 1281 loses 1, 702 becomes 700 (175 times 4) and 558
  // becomes 556 (139 times 4), while 1248 and 992 stay as they are.
  for (const auto& c : {Case{1281, 721, 1280, 720}, Case{1248, 702, 1248, 700}, Case{992, 558, 992, 556}}) {
    // The camera is destroyed at the end of each pass, so the three creations leave none live
    // after the loop.
    auto cam = open_virtual_camera(c.w, c.h);
    ASSERT_TRUE(cam) << cam.error().full();
    EXPECT_EQ((*cam)->size(), std::make_pair(c.cam_w, c.cam_h));
    EXPECT_EQ((*cam)->name(), "Tamsorin Virtual Camera");
  }
  EXPECT_EQ(fake.creates(), 3);
  EXPECT_EQ(fake.live(), 0);
}

TEST(VirtualCameraTest, SendsBgrOfItsOwnSizeAndLetterboxesOthers) {
  test::FakeCam fake;
  auto cam = open_virtual_camera(1280, 720);
  ASSERT_TRUE(cam);

  ASSERT_TRUE((*cam)->send_frame(test::quadrants(1280, 720)));
  auto pic = fake.last();
  ASSERT_EQ(pic.width, 1280);
  ASSERT_EQ(pic.height, 720);
  ASSERT_EQ(pic.bgr.size(), 1280u * 720 * 3);
  // Blue, green, red order: the top-left pixel is red.
  EXPECT_EQ(pic.bgr[0], 0);
  EXPECT_EQ(pic.bgr[1], 0);
  EXPECT_EQ(pic.bgr[2], 255);
  // The picture has the camera's own size, so there are no bars and the colours must reach the
  // very corners.
  EXPECT_EQ(test::colour_name(pic.at(1279, 0)), "green");
  EXPECT_EQ(test::colour_name(pic.at(0, 719)), "blue");
  EXPECT_EQ(test::colour_name(pic.at(1279, 719)), "white");

  // A 4:3 picture into the 16:9 camera: centred between black bars.
  ASSERT_TRUE((*cam)->send_frame(test::quadrants(640, 480)));
  // The copy in pic is from the first frame, so it is fetched again. Scaled by 1.5 the picture is
  // 960 by 720, leaving (1280 - 960) / 2 = 160 black columns on each side: columns 10 and 1270 are
  // in the bars, 200 and 1080 in the picture.
  pic = fake.last();
  ASSERT_EQ(pic.width, 1280);
  EXPECT_EQ(test::colour_name(pic.at(10, 360)), "black");
  EXPECT_EQ(test::colour_name(pic.at(1270, 360)), "black");
  EXPECT_EQ(test::colour_name(pic.at(200, 10)), "red");
  EXPECT_EQ(test::colour_name(pic.at(1080, 710)), "white");
  EXPECT_EQ(fake.sends(), 2);
}

TEST(VirtualCameraTest, IdleFollowsTheLibrarysAnswer) {
  test::FakeCam fake;
  auto cam = open_virtual_camera(640, 360);
  ASSERT_TRUE(cam);
  EXPECT_TRUE((*cam)->idle());
  // No frame is sent between the two checks, so the changed answer has to come from asking the
  // library again.
  fake.set_connected(true);
  EXPECT_FALSE((*cam)->idle());
  // A single arrow reaches the owning pointer, not the camera, so this destroys the camera while
  // the test can still read the counts. Exactly one delete must follow.
  cam->reset();
  EXPECT_EQ(fake.deletes(), 1);
  EXPECT_EQ(fake.live(), 0);
}
