#include "server/pairing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>

#include "config/settings.h"
#include "lib/app_state.h"
#include "server/pin_guard.h"
#include "link_fixture.h"
#include "server/records.h"
#include "tcp_pair.h"

namespace tamsorin {
namespace {

using namespace std::chrono_literals;
using test::Millis;

using test::payload_text;

sockaddr_storage v4(const char* ip) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}

sockaddr_storage v6(const char* ip) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  return ss;
}

TEST(Pairing, LoopbackPeers) {
  EXPECT_TRUE(is_loopback(v4("127.0.0.1")));
  EXPECT_TRUE(is_loopback(v4("127.45.3.9")));
  EXPECT_TRUE(is_loopback(v6("::1")));
  EXPECT_FALSE(is_loopback(v6("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback(v4("10.0.0.2")));
  EXPECT_FALSE(is_loopback(v4("128.0.0.1")));
}

TEST(Pairing, NewPinIsSixDigits) {
  for (int i = 0; i < 200; ++i) {
    std::string pin = new_pin();
    ASSERT_EQ(pin.size(), 6u);
    for (char c : pin) ASSERT_TRUE(c >= '0' && c <= '9') << pin;
  }
  EXPECT_EQ(auth_failed_error("wrong_pin").message(), "auth failed: wrong_pin");
}

class PairingTest : public test::LinkTest {
 protected:
  // Runs the check over a real connection and returns the result with the
  // reply the phone saw ("" for none).
  std::pair<Status, std::string> check(const sockaddr_storage& peer, const Hello& hello) {
    auto [a, b] = test::tcp_pair();
    PacketWriter writer(a.fd());
    Status s = check_pairing(*state, peer, hello, writer);
    writer = PacketWriter(-1);
    ::shutdown(a.fd(), SHUT_RDWR);
    PacketReader reader(b.fd());
    auto p = reader.read_packet();
    return {s, p ? payload_text(*p) : ""};
  }

  std::vector<TrustedDevice> trusted() { return state->settings.get().trusted; }
};

TEST_F(PairingTest, DecidesByTrustLoopbackAndPin) {
  {
    auto s = state->settings.lock();
    s->trusted = {{"known", "Old"}, {"", "Nameless"}};
    s->remember_devices = false;
  }
  struct Case {
    const char* what;
    const char* peer;
    const char* id;
    const char* pin;
    const char* reply;  // "" when admitted
  };
  const Case cases[] = {
      {"trusted, no PIN", "10.0.0.2", "known", "", ""},
      {"trusted, wrong PIN ignored", "10.0.0.2", "known", "999999", ""},
      {"empty id is never trusted", "10.0.0.2", "", "", R"({"ok":false,"pc_name":"Test PC","reason":"pin_required"})"},
      {"loopback without PIN", "127.0.0.1", "x", "", ""},
      {"loopback with a wrong PIN", "127.9.9.9", "x", "1", ""},
      {"right PIN", "10.0.0.2", "new", "123456", ""},
      {"no PIN", "10.0.0.2", "new", "", R"({"ok":false,"pc_name":"Test PC","reason":"pin_required"})"},
      {"trailing space", "10.0.0.2", "new", "123456 ", R"({"ok":false,"pc_name":"Test PC","reason":"wrong_pin"})"},
      {"one digit short", "10.0.0.3", "new", "12345", R"({"ok":false,"pc_name":"Test PC","reason":"wrong_pin"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hello h;
    h.device_id = c.id;
    h.device_name = "Pixie";
    h.pin = c.pin;
    auto [status, reply] = check(v4(c.peer), h);
    EXPECT_EQ(reply, c.reply);
    if (*c.reply) {
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), std::string("auth failed: ") + (*c.pin ? "wrong_pin" : "pin_required"));
    } else {
      EXPECT_TRUE(status.ok()) << status.error().message();
    }
  }
  // Nothing was remembered with remember_devices off, and only wrong PINs
  // (not missing ones) were shown.
  EXPECT_EQ(trusted().size(), 2u);
  EXPECT_EQ(events->count<UiEvent::Toast>(), 2u);
  EXPECT_EQ(events->count<UiEvent::SettingsChanged>(), 0u);
  auto toast = events->wait<UiEvent::Toast>([](auto&) { return true; });
  EXPECT_EQ(toast->text, "Pixie entered a wrong PIN");
}

TEST_F(PairingTest, RemembersAPhoneAdmittedByPin) {
  state->settings.lock()->trusted = {{"other", "O"}, {"last", "L"}};
  Hello h;
  h.device_id = "p1";
  h.device_name = "First name";
  h.pin = "123456";
  EXPECT_TRUE(check(v4("10.0.0.2"), h).first.ok());
  auto list = trusted();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2], (TrustedDevice{"p1", "First name"}));
  EXPECT_EQ(events->count<UiEvent::SettingsChanged>(), 1u);
  // Written to the settings file at once.
  auto saved = load_settings();
  ASSERT_EQ(saved.trusted.size(), 3u);
  EXPECT_EQ(saved.trusted[2].id, "p1");

  // Trusted from now on: a new name and no PIN change nothing.
  h.device_name = "Renamed";
  h.pin = "";
  EXPECT_TRUE(check(v4("10.0.0.2"), h).first.ok());
  EXPECT_EQ(trusted(), list);
  EXPECT_EQ(events->count<UiEvent::SettingsChanged>(), 1u);

  // A phone without an id is admitted by PIN but not remembered.
  Hello anonymous;
  anonymous.pin = "123456";
  EXPECT_TRUE(check(v4("10.0.0.3"), anonymous).first.ok());
  EXPECT_EQ(trusted(), list);
}

TEST_F(PairingTest, WrongPinsLockTheAddressOutAndNeverChangeThePin) {
  auto now = std::make_shared<MonoTime>(MonoTime{} + 1000h);
  state->pin_guard = std::make_shared<PinGuard>(PinLimits{}, [now] { return *now; });
  state->settings.lock()->remember_devices = false;
  const std::string wrong_reply = R"({"ok":false,"pc_name":"Test PC","reason":"wrong_pin"})";
  auto hello = [](const char* pin) {
    Hello h;
    h.device_id = "d";
    h.device_name = "Guesser";
    h.pin = pin;
    return h;
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(check(v4("10.0.0.9"), hello("000000")).second, wrong_reply) << i;
  // Locked out: the right PIN gets the same answer, unseen.
  EXPECT_EQ(check(v4("10.0.0.9"), hello("123456")).second, wrong_reply);
  EXPECT_EQ(state->pin_guard->comparisons(), 3u);
  // The PIN the user sees still admits from anywhere else.
  EXPECT_EQ(state->pin.get(), "123456");
  EXPECT_TRUE(check(v4("10.0.0.8"), hello("123456")).first.ok());
  // One toast for the address in that minute; nothing tells the window that
  // the PIN changed, because it did not.
  EXPECT_EQ(events->count<UiEvent::Toast>(), 1u);
  EXPECT_EQ(events->count<UiEvent::SettingsChanged>(), 0u);
  // Our own user on loopback is neither compared against the budget nor held up.
  EXPECT_TRUE(check(v4("127.0.0.1"), hello("000000")).first.ok());
  EXPECT_EQ(state->pin_guard->comparisons(), 4u);

  // A new PIN lets the locked-out address try again, and the page and the
  // console hear of it.
  const std::string fresh = replace_pin(*state);
  EXPECT_EQ(events->count<UiEvent::SettingsChanged>(), 1u);
  EXPECT_TRUE(check(v4("10.0.0.9"), hello(fresh.c_str())).first.ok());

  // The network's budget spent: one notice that pairing is paused.
  ASSERT_EQ(state->pin_guard->comparisons(), 5u);
  for (int i = 0; i < 5; ++i) (void)check(v4(("10.0.1." + std::to_string(i)).c_str()), hello("000000"));
  for (const char* peer : {"10.0.2.1", "10.0.2.2"})
    EXPECT_EQ(check(v4(peer), hello(fresh.c_str())).second, wrong_reply) << peer;
  EXPECT_EQ(state->pin_guard->comparisons(), 10u);
  size_t paused = 0;
  {
    size_t from = 0;
    while (events->wait<UiEvent::Toast>([](auto& t) { return t.text == kPairingPausedToast; }, &from, Millis(0)))
      ++paused;
  }
  EXPECT_EQ(paused, 1u);
}

}  // namespace
}  // namespace tamsorin
