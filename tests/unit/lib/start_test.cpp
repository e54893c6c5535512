// Choosing the run, the camera size the core starts with, and what a newly
// opened camera's size does to the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands_fixture.h"
#include "lib/entry.h"

namespace tamsorin {
namespace {

// Every argument counts, the program's own path too, and only the exact word.
TEST(Entry, HeadlessWhereverTheExactWordStands) {
  // Only the arguments vary. The empty list is a case of its own: it calls wants_headless with a
  // count of 0, so nothing but the closing null is there to read.
  struct Case {
    std::vector<std::string> args;
    bool headless;
  } cases[] = {
      {{"tamsorin"}, false},
      {{"--headless"}, true},
      {{"tamsorin", "--headless"}, true},
      {{"--headless", "x"}, true},
      {{"tamsorin", "a", "--headless", "b"}, true},
      {{"tamsorin", "--Headless"}, false},
      {{"tamsorin", "--headless "}, false},
      {{"tamsorin", " --headless"}, false},
      {{"tamsorin", "x--headless"}, false},
      {{"tamsorin", "-headless"}, false},
      {{}, false},
  };
  for (auto& c : cases) {
    // These pointers lead into the strings of c.args, so those strings must stay unchanged until
    // the call is over. The loops take them by non-const reference because data() gives a writable
    // char* only then.
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    // argv ends in a null pointer that argc does not count, as it does for main.
    argv.push_back(nullptr);
    // Brackets make stray blanks visible in a failure: "--headless " is shown as
    // [tamsorin][--headless ].
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(wants_headless(static_cast<int>(c.args.size()), argv.data()), c.headless) << shown;
  }
}

// Each side is raised by itself: 1920x100 gives 1920x240 and 100x1080 gives 320x1080. The raised
// size goes to video_stats alone.
TEST(StartCore, CameraSizeIsRaisedToTheSmallestAndTheSettingsKeepTheirs) {
  test::PrivateHome home;
  // No announcement leaves this machine: there is no system bus to reach a
  // responder on.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  struct Case {
    uint32_t width, height;
    VcamSize want;
  } cases[] = {
      {0, 0, {320, 240}},     {1920, 100, {1920, 240}}, {100, 1080, {320, 1080}},
      {320, 240, {320, 240}}, {1280, 720, {1280, 720}},
  };
  for (const auto& c : cases) {
    // An ofstream creates a file but not its folders. From the second case on the folder is there
    // already, which create_directories accepts.
    std::filesystem::create_directories(std::filesystem::path(home.settings_file()).parent_path());
    // Kept for the last check, which compares the file with it byte for byte, so a rewrite with
    // the same values but other spacing would show too.
    const std::string text = "{\"port\":0,\"vcam_enabled\":false,\"vcam_width\":" + std::to_string(c.width) +
                             ",\"vcam_height\":" + std::to_string(c.height) + "}";
    { std::ofstream(home.settings_file()) << text; }
    auto core = start_core([](UiEvent) {}, [](std::string) {}, [](uint32_t, uint32_t) {});
    ASSERT_TRUE(core) << core.error().message();
    const VcamSize got = core->state->video_stats->vcam_size.get();
    EXPECT_EQ(got.width, c.want.width) << c.width << "x" << c.height;
    EXPECT_EQ(got.height, c.want.height) << c.width << "x" << c.height;
    const Settings s = core->state->settings.get();
    EXPECT_EQ(s.vcam_width, c.width);
    EXPECT_EQ(s.vcam_height, c.height);
    EXPECT_EQ(test::file_text(home.settings_file()), text) << "the start wrote the settings file";
  }
}

// Only a camera opened at a new size is saved; the sink hears of every one.
TEST(StartCore, OnlyANewCameraSizeIsSaved) {
  test::TestCore t;
  std::vector<std::pair<uint32_t, uint32_t>> told;
  const VcamSizeSink sink = [&](uint32_t w, uint32_t h) { told.emplace_back(w, h); };
  // A copy taken before the first call, because the expected list at the end needs the original
  // size after the settings have changed.
  const Settings at_start = t.state().settings.get();
  on_vcam_size(t.state(), sink, at_start.vcam_width, at_start.vcam_height);
  EXPECT_FALSE(std::filesystem::exists(t.home.settings_file())) << "the stored size was saved again";

  on_vcam_size(t.state(), sink, 640, 480);
  Settings s = t.state().settings.get();
  EXPECT_EQ(s.vcam_width, 640u);
  EXPECT_EQ(s.vcam_height, 480u);
  EXPECT_EQ(test::file_text(t.home.settings_file()), settings_to_pretty(s));

  // With the file gone, its mere existence after the next call tells whether that call saved.
  std::filesystem::remove(t.home.settings_file());
  on_vcam_size(t.state(), sink, 640, 480);
  EXPECT_FALSE(std::filesystem::exists(t.home.settings_file())) << "the stored size was saved again";
  // Only the height differs from the stored 640x480, and one changed side is enough to save.
  on_vcam_size(t.state(), sink, 640, 360);
  EXPECT_EQ(test::file_text(t.home.settings_file()), settings_to_pretty(t.state().settings.get()));

  // Four calls, four entries: the repeated 640x480 is in the list twice although it was saved
  // once.
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {at_start.vcam_width, at_start.vcam_height}, {640, 480}, {640, 480}, {640, 360}};
  EXPECT_EQ(told, want);
}

}  // namespace
}  // namespace tamsorin
