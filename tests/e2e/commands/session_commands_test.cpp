// The commands that reach a connected phone's media session, with the test
// phone connected over loopback to the core started in this program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "phone/test_phone.h"
#include "shared_core.h"

namespace tamsorin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::call;
using test::TestPhone;

// Threads of this program with the given name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++n;
  }
  return n;
}

class SessionCommands : public ::testing::Test {
 protected:
  test::SharedCore& c = test::shared_core();
  test::FakeServices services;

  Result<json> run(const std::string& cmd, const json& args = json::object()) {
    auto r = call(c.core, services, cmd, args);
    services.join();
    return r;
  }
  bool has_session() {
    auto r = run("get_state");
    return r && !(*r)["session"].is_null();
  }

  TestPhone media_phone() {
    auto p = TestPhone::connect("127.0.0.1", c.core.state->port.get());
    EXPECT_TRUE(p.ok());
    EXPECT_TRUE(p->hello({{"proto", 1},
                          {"device_id", "m1"},
                          {"device_name", "Test phone"},
                          {"model", "T1"},
                          {"app_version", "1.0"}})
                    .ok());
    auto r = p->read_reply();
    EXPECT_TRUE(r.ok() && (*r)["ok"] == true) << (r ? r->dump() : r.error().message());
    EXPECT_TRUE(test::eventually([&] { return has_session(); }));
    // A round trip: the session's receive loop runs, so its start is over.
    EXPECT_TRUE(p->ping(1).ok());
    EXPECT_TRUE(p->read_kind(PacketKind::PONG).ok());
    return std::move(*p);
  }
  void TearDown() override {
    EXPECT_TRUE(test::eventually([&] { return !has_session(); }));
    // An ended session's timer finishes its last tick after the session is
    // gone; until then it would take a disconnect meant for the next one.
    EXPECT_TRUE(test::eventually([&] { return threads_named("session-timer") == 0; }));
  }
};

TEST_F(SessionCommands, ControlReachesThePhone) {
  TestPhone p = media_phone();
  auto state = run("get_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["session"]["device_id"], "m1");

  auto r = run("send_control", {{"cmd", "zoom"}, {"value", 2.5}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(true));
  auto control = p.read_kind(PacketKind::CONTROL);
  ASSERT_TRUE(control.ok()) << control.error().message();
  EXPECT_EQ(test::payload_text(*control), R"({"cmd":"zoom","value":2.5})");

  ASSERT_TRUE(p.bye().ok());
  EXPECT_TRUE(test::eventually([&] { return !has_session(); }));
  r = run("send_control", {{"cmd", "torch"}, {"value", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(false));
}

TEST_F(SessionCommands, DisconnectEndsTheSessionButNotTheNext) {
  {
    TestPhone p = media_phone();
    auto r = run("disconnect");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    auto bye = p.read_kind(PacketKind::BYE);
    ASSERT_TRUE(bye.ok()) << bye.error().message();
    EXPECT_EQ(test::payload_text(*bye), "closed on PC");
    EXPECT_TRUE(p.wait_closed());
  }
  ASSERT_TRUE(test::eventually([&] { return !has_session(); }));

  // Asked while no phone is connected: the next session is not ended by it.
  ASSERT_TRUE(run("disconnect"));
  TestPhone p = media_phone();
  auto pk = p.read_kind(PacketKind::BYE, 1500ms);
  EXPECT_FALSE(pk.ok());
  EXPECT_TRUE(has_session());
  ASSERT_TRUE(p.bye().ok());
}

TEST_F(SessionCommands, RegeneratePinKeepsThePhoneConnected) {
  TestPhone p = media_phone();
  auto r = run("regenerate_pin");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["pin"], c.core.state->pin.get());
  ASSERT_TRUE(p.ping(7).ok());
  EXPECT_TRUE(p.read_kind(PacketKind::PONG).ok());
  EXPECT_TRUE(has_session());
  ASSERT_TRUE(p.bye().ok());
}

}  // namespace
}  // namespace tamsorin
