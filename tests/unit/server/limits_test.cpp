// What a phone can make the PC hold: echoes of its PINGs while it reads
// nothing, JSON payloads past what their kind needs, and connections that
// wait for their HELLO.
#include <gtest/gtest.h>
#include <sys/socket.h>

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

TEST(HelloGate, BoundsWaitingConnectionsInAllAndByAddress) {
  auto gate = std::make_shared<HelloGate>();
  std::vector<HelloGate::Slot> held;
  // Eight from one address, the ninth refused; others still come in.
  for (size_t i = 0; i < kMaxWaitingPerAddress; ++i) held.push_back(*gate->enter("10.0.0.1"));
  EXPECT_FALSE(gate->enter("10.0.0.1"));
  // Up to 64 in all.
  for (int a = 2; gate->waiting() < kMaxWaitingHellos; ++a)
    for (size_t i = 0; i < kMaxWaitingPerAddress && gate->waiting() < kMaxWaitingHellos; ++i)
      held.push_back(*gate->enter("10.0.0." + std::to_string(a)));
  EXPECT_EQ(gate->waiting(), kMaxWaitingHellos);
  EXPECT_FALSE(gate->enter("10.0.9.9"));
  // A place given back (released, or gone with its connection) is free again.
  held.front().release();
  EXPECT_EQ(gate->waiting(), kMaxWaitingHellos - 1);
  auto again = gate->enter("10.0.0.1");
  EXPECT_TRUE(again);
  EXPECT_FALSE(gate->enter("10.0.0.1"));
  held.clear();
  again.reset();
  EXPECT_EQ(gate->waiting(), 0u);
  for (size_t i = 0; i < kMaxWaitingPerAddress; ++i) EXPECT_TRUE(gate->enter("10.0.0.1"));
}

}  // namespace
}  // namespace tamsorin
