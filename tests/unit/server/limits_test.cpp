// What a phone can make the PC hold: echoes of its PINGs while it reads
// nothing, JSON payloads past what their kind needs, and connections that
// wait for their HELLO.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include "link_fixture.h"
#include "server/listener.h"
#include "server/session.h"

namespace tamsorin {
namespace {

using namespace std::chrono_literals;
using test::LinkTest;
using test::TestPhone;

using LimitsTest = LinkTest;

TEST_F(LimitsTest, PongsWaitingForAStuckReaderAreBoundedByBytes) {
  TestPhone p = media_phone();
  // Small, so that little of an echo fits into the buffers on the way.
  int small = 256 * 1024;
  ASSERT_EQ(setsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  constexpr int kPings = 24;
  const std::vector<uint8_t> big(8 * 1024 * 1024, 0x5a);
  // The phone sends big PINGs and reads nothing meanwhile: each one the PC
  // queued would wait as a PONG of the same size.
  for (int i = 0; i < kPings; ++i) ASSERT_TRUE(p.send(PacketKind::PING, big).ok()) << i;
  // Now the phone reads: what was queued arrives, then the answer to a small
  // PING once the writer has caught up.
  int big_pongs = 0;
  bool answered = false;
  for (int round = 0; round < 20 && !answered; ++round) {
    ASSERT_TRUE(p.ping(42).ok());
    auto until = std::chrono::steady_clock::now() + 1s;
    while (!answered && std::chrono::steady_clock::now() < until) {
      auto k = p.read(500ms);
      if (!k) continue;
      if (k->kind != PacketKind::PONG) continue;
      big_pongs += k->payload.size() == big.size();
      answered = k->payload == test::be64(42);
    }
  }
  EXPECT_TRUE(answered);
  // One echo was on its way while the writer was stuck; the rest were dropped.
  EXPECT_GE(big_pongs, 1);
  EXPECT_LE(big_pongs, 2);
}

// A JSON payload one byte past its kind's limit is not read (here: does not
// show in any event), while the same content within the limit is.
TEST_F(LimitsTest, JsonPayloadsPastTheirKindsLimitAreNotRead) {
  TestPhone media = media_phone();
  TestPhone xfer = connect();
  ASSERT_TRUE(xfer.hello({{"device_id", "p1"}, {"purpose", "transfer"}}).ok());
  ASSERT_TRUE(xfer.read_reply().ok());

  struct Case {
    uint8_t kind;
    bool transfer;
    std::function<nlohmann::json(const std::string& marker)> body;
  };
  const Case cases[] = {
      {PacketKind::STREAM_CONFIG, false, [](auto& m) { return nlohmann::json{{"video", {{"facing", m}}}}; }},
      {PacketKind::PHONE_STATUS, false, [](auto& m) { return nlohmann::json{{"note", m}}; }},
      {PacketKind::TEXT, true, [](auto& m) { return nlohmann::json{{"text", m}}; }},
      {PacketKind::FILE_HEADER, true,
       [](auto& m) { return nlohmann::json{{"id", m}, {"batch", m}, {"batch_name", m}, {"size", 10}, {"path", m}}; }},
  };
  // Whether an event names `marker`.
  auto seen = [&](const std::string& marker) {
    return events->wait<UiEvent::Session>(
               [&](auto& e) { return e.info && session_info_json(*e.info).find(marker) != std::string::npos; },
               nullptr, 0ms) ||
           events->wait<UiEvent::PhoneStatus>([&](auto& e) { return e.value.dump().find(marker) != std::string::npos; },
                                              nullptr, 0ms) ||
           events->wait<UiEvent::Transfer>([&](auto& e) { return e.value.dump().find(marker) != std::string::npos; },
                                           nullptr, 0ms);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    TestPhone& phone = c.transfer ? xfer : media;
    const std::string fits = "fits-" + std::to_string(c.kind), over = "over-" + std::to_string(c.kind);
    // Padded with white space to the limit, and to one byte more.
    const std::string small = c.body(fits).dump();
    const std::string large = c.body(over).dump() + std::string(json_payload_limit(c.kind) + 1 - c.body(over).dump().size(), ' ');
    ASSERT_TRUE(phone.send_text(c.kind, small + std::string(json_payload_limit(c.kind) - small.size(), ' ')).ok());
    ASSERT_TRUE(phone.send_text(c.kind, large).ok());
    barrier(phone);
    EXPECT_TRUE(seen(fits));
    EXPECT_FALSE(seen(over));
  }
  // The framing's own limit, for every kind that carries JSON: refused unread,
  // and both connections go on.
  for (const auto& l : kJsonPayloadLimits) {
    if (l.kind == PacketKind::HELLO) continue;
    SCOPED_TRACE(int(l.kind));
    const bool transfer = l.kind >= PacketKind::TEXT;
    TestPhone& phone = transfer ? xfer : media;
    std::string payload = R"({"text":")" + std::string(kMaxPayload - 11, 'x') + R"("})";
    ASSERT_EQ(payload.size(), kMaxPayload);
    ASSERT_TRUE(phone.send_text(l.kind, payload).ok());
    barrier(phone);
  }
  EXPECT_FALSE(seen(std::string(64, 'x')));
}

// Who is closed when a newcomer meets a bound: the newcomer always stays.
TEST(WaitingHellos, TheNewcomerStaysAndTheBiggestHolderGivesWay) {
  struct Arrive {
    std::string address;
    bool own;
    bool admitted;
    std::optional<WaitingHellos::Id> closed;
  };
  struct Case {
    const char* what;
    size_t total, per_address;
    std::vector<std::pair<std::string, bool>> before;  // ids 1, 2, ... in this order
    Arrive arrive;
  };
  const Case cases[] = {
      {"room left", 10, 3, {{"a", false}}, {"b", false, true, std::nullopt}},
      {"an address past its own bound loses its oldest", 10, 2, {{"a", false}, {"b", false}, {"a", false}},
       {"a", false, true, 1}},
      {"past the total the address with the most loses its oldest", 4, 3,
       {{"a", false}, {"b", false}, {"b", false}, {"b", false}}, {"c", false, true, 2}},
      {"between equal holders the oldest goes", 4, 3, {{"b", false}, {"a", false}, {"a", false}, {"b", false}},
       {"c", false, true, 1}},
      {"our own user's loopback is passed over while a stranger waits", 3, 3,
       {{"own", true}, {"own", true}, {"a", false}}, {"own", true, true, 3}},
      {"our own user's loopback has no per-address bound", 10, 2, {{"own", true}, {"own", true}},
       {"own", true, true, std::nullopt}},
      {"our own user's oldest goes when only ours wait", 2, 2, {{"own", true}, {"own", true}},
       {"own", true, true, 1}},
      {"a stranger finds no place among our own user's", 2, 2, {{"own", true}, {"own", true}},
       {"a", false, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WaitingHellos w(c.total, c.per_address);
    WaitingHellos::Id id = 1;
    for (const auto& [address, own] : c.before) ASSERT_TRUE(w.arrive(id++, address, own).admitted);
    const size_t before = w.waiting();
    auto got = w.arrive(id, c.arrive.address, c.arrive.own);
    EXPECT_EQ(got.admitted, c.arrive.admitted);
    EXPECT_EQ(got.close, c.arrive.closed);
    EXPECT_EQ(w.waiting(), before + (got.admitted ? 1 : 0) - (got.close ? 1 : 0));
    EXPECT_LE(w.waiting(), c.total);
  }
}

TEST(WaitingHellos, PlacesComeBackWhenConnectionsLeave) {
  WaitingHellos w(64, kMaxWaitingPerAddress);
  for (WaitingHellos::Id i = 1; i <= kMaxWaitingPerAddress; ++i) EXPECT_FALSE(w.arrive(i, "a", false).close);
  EXPECT_EQ(w.waiting_from("a"), kMaxWaitingPerAddress);
  w.leave(3);
  w.leave(3);  // twice changes nothing
  EXPECT_EQ(w.waiting_from("a"), kMaxWaitingPerAddress - 1);
  EXPECT_FALSE(w.arrive(100, "a", false).close);
  EXPECT_EQ(w.arrive(101, "a", false).close, WaitingHellos::Id{1});
  for (WaitingHellos::Id i : {2, 4, 5, 6, 7, 8, 100, 101}) w.leave(i);
  EXPECT_EQ(w.waiting(), 0u);
  EXPECT_EQ(w.waiting_from("a"), 0u);
}

TEST(WaitingHellos, TheTotalFollowsTheOpenFileLimit) {
  // A reserve stays for the rest of the program; a small limit is halved;
  // a large one is capped so the waiting HELLOs' memory stays bounded.
  EXPECT_EQ(waiting_total_for(1024), 1024 - kReservedDescriptors);
  EXPECT_EQ(waiting_total_for(256), 128u);
  EXPECT_EQ(waiting_total_for(4), kMaxWaitingPerAddress);
  EXPECT_EQ(waiting_total_for(1u << 20), kMaxWaitingHellos);
  EXPECT_LE(kMaxWaitingHellos * (kMaxHelloPayload + kHeaderSize), 160u << 20);
}

}  // namespace
}  // namespace tamsorin
