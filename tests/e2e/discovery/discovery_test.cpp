// The PC as an independent browser on another host of the same link sees it:
// the real multicast DNS daemon, in namespaces of the test's own.
#include "net/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/discovery/mdns_lab.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "support/process.h"
#include "unit/lib/commands_fixture.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string full(const std::string& instance) { return instance + "._tamsorin._tcp.local."; }

bool seen(const test::MdnsLab& lab, const std::string& instance) {
  for (const auto& s : lab.browse())
    if (s.name == full(instance)) return true;
  return false;
}

// The real program on the PC host, with a home of its own.
struct PcRun {
  PcRun(const test::MdnsLab& lab, const std::string& home)
      : child(lab.on_pc({test::build_path("tamsorin"), "--headless"}),
              {{"HOME", home},
               {"XDG_CONFIG_HOME", home + "/.config"},
               {"TAMSORIN_LOG", "info"},
               {"DBUS_SYSTEM_BUS_ADDRESS", lab.bus_address()}}) {}
  test::Child child;
};

void write_name(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  std::ofstream(folder / "settings.json") << "{\"pc_name\": \"" << name << "\"}";
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Long enough for a loaded machine; the browser's event ends the wait.
constexpr auto kFindLimit = 60s;
constexpr const char* kUnavailable = "mDNS unavailable: ";

}  // namespace

// The program starts before the daemon, as at boot or while the daemon
// restarts; a browser on the other host finds it once the daemon runs, and
// again after the daemon is stopped and started. The log says once per
// stretch that it is not announced, however often the client library
// retries in between.
TEST(DiscoveryWaits, TheDaemonStartedLateAndRestartedFindsTheProgramEachTime) {
  test::MdnsLab lab(test::MdnsLab::Start::BusOnly);
  if (lab.refused()) GTEST_SKIP() << "mDNS lab not available: " << *lab.refused();
  test::TempDir home;
  const fs::path folder = fs::path(home.path()) / ".config" / "Tamsorin";
  write_name(folder, "Late Den");
  PcRun run(lab, home.path());
  auto port_line = run.child.wait_for("PORT ");
  ASSERT_TRUE(port_line) << run.child.stderr_text();
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_line->substr(5)));

  auto watch = lab.watch();
  std::this_thread::sleep_for(3s);  // the daemon comes later: the scenario, not a wait for a result
  ASSERT_TRUE(lab.start_daemon()) << *lab.refused();
  auto s = watch.wait_added(full("Late Den"), kFindLimit);
  ASSERT_TRUE(s) << run.child.stderr_text();
  EXPECT_EQ(s->port, port);
  EXPECT_EQ(s->addresses, std::vector<std::string>{lab.pc_ip()});
  std::string log = run.child.stderr_text();
  EXPECT_EQ(count(log, std::string(kUnavailable) + "Daemon not running"), 1u) << log;
  EXPECT_EQ(count(log, kUnavailable), 1u) << log;

  lab.stop_daemon();
  ASSERT_TRUE(lab.start_daemon()) << *lab.refused();
  auto fresh = lab.watch();  // nothing cached from before the restart
  ASSERT_TRUE(fresh.wait_added(full("Late Den"), kFindLimit)) << run.child.stderr_text();
  log = run.child.stderr_text();
  EXPECT_EQ(count(log, kUnavailable), 2u) << log;
  EXPECT_EQ(count(log, "mDNS: advertising Late Den._tamsorin._tcp.local. on port " + std::to_string(port)), 2u) << log;
}

// Without even a system bus the client library cannot wait by itself: the
// program tries again until there is one, and warns once.
TEST(DiscoveryWaits, NoSystemBusAtStartIsTriedAgainUntilThereIsOne) {
  test::MdnsLab lab(test::MdnsLab::Start::Nothing);
  if (lab.refused()) GTEST_SKIP() << "mDNS lab not available: " << *lab.refused();
  test::TempDir home;
  write_name(fs::path(home.path()) / ".config" / "Tamsorin", "Busless");
  PcRun run(lab, home.path());
  ASSERT_TRUE(run.child.wait_for("PORT ")) << run.child.stderr_text();

  auto watch = lab.watch();
  std::this_thread::sleep_for(5s);  // bus and daemon come later: the scenario, not a wait for a result
  ASSERT_TRUE(lab.start_bus()) << *lab.refused();
  ASSERT_TRUE(lab.start_daemon()) << *lab.refused();
  ASSERT_TRUE(watch.wait_added(full("Busless"), kFindLimit)) << run.child.stderr_text();
  const std::string log = run.child.stderr_text();
  EXPECT_EQ(count(log, kUnavailable), 1u) << log;
}

// One lab for the suite: the bus library reads the system bus address once
// per process, so every registration made in this process must go to the
// same daemon.
class Discovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new test::MdnsLab;
    // This process reaches the lab's daemon over the lab's bus socket, which
    // any namespace can open.
    if (!lab_->refused()) setenv("DBUS_SYSTEM_BUS_ADDRESS", lab_->bus_address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (lab_->refused()) GTEST_SKIP() << "mDNS lab not available: " << *lab_->refused();
  }
  static test::MdnsLab* lab_;
};
test::MdnsLab* Discovery::lab_ = nullptr;

TEST_F(Discovery, BrowserFindsTheProgramWithItsRecordsAndARestartUnderANewName) {
  const auto& lab = *lab_;
  test::TempDir home;
  const fs::path folder = fs::path(home.path()) / ".config" / "Tamsorin";
  write_name(folder, "Den.PC.2");

  auto run = std::make_unique<PcRun>(lab, home.path());
  auto port_line = run->child.wait_for("PORT ");
  ASSERT_TRUE(port_line) << run->child.stderr_text();
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_line->substr(5)));
  const std::string id = read(folder / "device-id");

  auto s = lab.find(full("DenPC2"));
  ASSERT_TRUE(s) << run->child.stderr_text();
  EXPECT_EQ(s->port, port);
  EXPECT_EQ(s->server, "tamsorin-" + id + ".local.");
  EXPECT_EQ(s->addresses, std::vector<std::string>{lab.pc_ip()});
  EXPECT_EQ(s->txt, (std::vector<std::string>{"v=1", "id=" + id, "name=Den.PC.2"}));
  EXPECT_NE(
      run->child.stderr_text().find("mDNS: advertising DenPC2._tamsorin._tcp.local. on port " + std::to_string(port)),
      std::string::npos)
      << run->child.stderr_text();

  // A new name and a new start: the browser sees the new instance only.
  run->child.kill();
  run->child.wait();
  run.reset();
  write_name(folder, "Kitchen");
  PcRun again(lab, home.path());
  ASSERT_TRUE(again.child.wait_for("PORT "));
  auto k = lab.find(full("Kitchen"));
  ASSERT_TRUE(k) << again.child.stderr_text();
  EXPECT_EQ(k->txt, (std::vector<std::string>{"v=1", "id=" + id, "name=Kitchen"}));
  EXPECT_FALSE(seen(lab, "DenPC2"));
}

// The registration's own account of itself, as the page reads it: announced
// while the daemon runs, waiting with the reason while it is gone.
TEST_F(Discovery, TheStatusFollowsTheDaemonGoingAndComing) {
  auto& lab = *lab_;
  auto status = std::make_shared<DiscoveryState>();
  auto wait_until = [&](bool announced, const std::string& reason) {
    const auto deadline = std::chrono::steady_clock::now() + kFindLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto now = status->get();
      if (now.announced == announced && now.reason == reason) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  auto adv = advertise("Status Desk", "0123456789ab", 40400, status);
  ASSERT_TRUE(adv) << adv.error().message();
  ASSERT_TRUE(wait_until(true, ""));
  EXPECT_EQ(status->get().detail, "");

  lab.stop_daemon();
  ASSERT_TRUE(wait_until(false, "no_daemon"));
  EXPECT_FALSE(status->get().detail.empty());

  ASSERT_TRUE(lab.start_daemon()) << *lab.refused();
  auto watch = lab.watch();
  ASSERT_TRUE(wait_until(true, ""));
  auto s = watch.wait_added(full("Status Desk"), kFindLimit);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 40400);
}

TEST_F(Discovery, RenameWithdrawsTheOldInstanceAndReleasingWithdrawsTheLast) {
  const auto& lab = *lab_;
  AdvertiserSlot slot;
  Guarded<uint16_t> port(40123);

  readvertise(slot, port, "Den.PC.2", "0123456789ab");
  ASSERT_NE(*slot.lock(), nullptr);
  EXPECT_EQ((*slot.lock())->full_name(), full("DenPC2"));
  auto s = lab.find(full("DenPC2"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 40123);

  readvertise(slot, port, "Kitchen", "0123456789ab");
  ASSERT_TRUE(lab.find(full("Kitchen")));
  EXPECT_FALSE(seen(lab, "DenPC2"));

  slot.lock()->reset();
  EXPECT_FALSE(seen(lab, "Kitchen"));
}

TEST_F(Discovery, NamesAndIdsTheDaemonWouldRefuseStillRegister) {
  const auto& lab = *lab_;
  struct Case {
    std::string pc_name, pc_id, instance, txt_name, host;
  };
  const std::string han = "\xE6\x97\xA5";  // one three-byte character
  std::string long_han, name300(300, 'n');
  for (int i = 0; i < 60; ++i) long_han += han;
  std::string first21;
  for (int i = 0; i < 21; ++i) first21 += han;
  const Case cases[] = {
      // 50 characters are 150 bytes: a DNS label takes 21 of them whole.
      {long_han, "0123456789ab", first21, long_han, "tamsorin-0123456789ab.local."},
      // Too long for one TXT string: shortened there only.
      {name300, "0123456789ab", std::string(50, 'n'), std::string(250, 'n'), "tamsorin-0123456789ab.local."},
      // An edited device-id file: the host label comes from its hex digits.
      {"Desk", "My Device 12!", "Desk", "Desk", "tamsorin-dece12.local."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pc_id + " / " + c.instance);
    auto adv = advertise(c.pc_name, c.pc_id, 40200);
    ASSERT_TRUE(adv) << adv.error().message();
    auto s = lab.find(full(c.instance));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->server, c.host);
    ASSERT_EQ(s->txt.size(), 3u);
    EXPECT_EQ(s->txt[1], "id=" + c.pc_id);
    EXPECT_EQ(s->txt[2], "name=" + c.txt_name);
  }
}

TEST_F(Discovery, ASecondRunOnTheSamePcTakesTheNextName) {
  const auto& lab = *lab_;
  auto first = advertise("Desk", "0123456789ab", 40300);
  ASSERT_TRUE(first) << first.error().message();
  auto second = advertise("Desk", "0123456789ab", 40301);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*first)->full_name(), full("Desk"));
  EXPECT_EQ((*second)->full_name(), full("Desk #2"));
  auto s = lab.find(full("Desk #2"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 40301);
  EXPECT_TRUE(lab.find(full("Desk")));
}

TEST_F(Discovery, RenamingThroughTheSettingsCommandChangesWhatTheBrowserSees) {
  const auto& lab = *lab_;
  test::PrivateHome home;
  fs::create_directories(fs::path(home.settings_file()).parent_path());
  std::ofstream(home.settings_file()) << R"({"pc_name": "Den.PC.2"})";
  auto started = start_core([](UiEvent) {}, nullptr, nullptr);
  ASSERT_TRUE(started) << started.error().full();
  // The core's threads never end: its handle stays for the life of the program.
  const CoreHandle& core = *new CoreHandle(std::move(*started));
  const uint16_t port = core.state->port.get();
  ASSERT_TRUE(lab.find(full("DenPC2")));

  test::FakeServices services;
  auto before = test::call(core, services, "get_state", nlohmann::json::object());
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ((*before)["discovery"]["announced"], true);
  auto reply = test::call(core, services, "update_settings", {{"patch", {{"pc_name", "Kitchen.2"}}}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["pc_name"], "Kitchen.2");
  EXPECT_EQ((*reply)["discovery"]["announced"], true);
  auto s = lab.find(full("Kitchen2"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, port);
  EXPECT_EQ(s->txt.back(), "name=Kitchen.2");
  EXPECT_FALSE(seen(lab, "DenPC2"));
}
