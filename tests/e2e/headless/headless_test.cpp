// The headless run as a user starts it: a private home, the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/socket.h"
#include "support/process.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct HeadlessRun {
  explicit HeadlessRun(const std::string& home)
      : child({test::build_path("tamsorin"), "--headless"},
              {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}, {"TAMSORIN_LOG", "warn"},
               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}}) {}
  test::Child child;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint16_t port_of(const std::string& line) { return static_cast<uint16_t>(std::stoi(line.substr(5))); }

}  // namespace

TEST(Headless, PrintsPortPinAndStatsAndKeepsItsFiles) {
  test::TempDir home;
  fs::path folder = fs::path(home.path()) / ".config" / "Tamsorin";
  HeadlessRun run(home.path());
  auto port = run.child.wait_for("PORT ");
  ASSERT_TRUE(port) << run.child.stderr_text();
  EXPECT_TRUE(std::regex_match(*port, std::regex("PORT [0-9]+")));
  auto pin = run.child.wait_for("PIN ");
  ASSERT_TRUE(pin);
  EXPECT_TRUE(std::regex_match(*pin, std::regex("PIN [0-9]{6}"))) << *pin;
  auto stats = run.child.wait_for("STATS ", 5s);
  ASSERT_TRUE(stats);
  EXPECT_TRUE(std::regex_match(*stats, std::regex("STATS frames=0 0x0 dropped=0 previews=0 audio_bytes=0 "
                                                  "vcam=(None|Some\\(.*\\)) err=(None|Some\\(.*\\))")))
      << *stats;

  std::string id = read(folder / "device-id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  EXPECT_FALSE(fs::exists(folder / "settings.json"));
  struct stat st{};
  ASSERT_EQ(stat((folder / "device-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same id on the next start.
  run.child.kill();
  run.child.wait();
  HeadlessRun again(home.path());
  ASSERT_TRUE(again.child.wait_for("PORT "));
  EXPECT_EQ(read(folder / "device-id"), id);
}

TEST(Headless, TakenPortGivesTheNextOneAndTheSettingKeepsItsValue) {
  test::TempDir home;
  auto blocker = listen_tcp4(0);
  ASSERT_TRUE(blocker);
  uint16_t taken = *blocker->local_port();
  if (taken > 65000) GTEST_SKIP() << "port too high to test the next ones";
  fs::path folder = fs::path(home.path()) / ".config" / "Tamsorin";
  fs::create_directories(folder);
  std::string text = "{\"port\": " + std::to_string(taken) + "}";
  std::ofstream(folder / "settings.json") << text;
  HeadlessRun run(home.path());
  auto port = run.child.wait_for("PORT ");
  ASSERT_TRUE(port) << run.child.stderr_text();
  uint16_t got = port_of(*port);
  EXPECT_NE(got, taken);
  EXPECT_GE(got, taken + 1);
  EXPECT_LE(got, taken + 3);
  EXPECT_EQ(read(folder / "settings.json"), text);
}

TEST(Headless, BadSettingsFileGivesTheDefaults) {
  test::TempDir home;
  fs::path folder = fs::path(home.path()) / ".config" / "Tamsorin";
  fs::create_directories(folder);
  // 1 is a privileged port; the defaults would try 47321 instead.
  std::ofstream(folder / "settings.json") << "{\"port\": 1, \"mirror\": null}";
  HeadlessRun run(home.path());
  auto port = run.child.wait_for("PORT ");
  ASSERT_TRUE(port) << run.child.stderr_text();
  uint16_t got = port_of(*port);
  EXPECT_NE(got, 1);
  EXPECT_NE(got, 2);
}
