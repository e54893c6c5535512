/*
 * Tests the listener from the phone's side of real loopback sockets. The first tests check how a
 * port is picked when some are taken and how a peer's address is printed. The handshake tests send
 * hand-built or ready-made first packets to the server that the fixture started, then judge it by
 * the reply, the close or the session state. The last two tests measure time and the process's
 * thread count, so they run for seconds and depend on the order of their steps.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>

#include "link_fixture.h"
#include "platform/socket.h"

namespace tamsorin {
namespace {

using namespace std::chrono_literals;
using test::LinkTest;
using test::payload_text;
using test::TestPhone;

// Linux lists one numeric directory per thread in /proc/self/task; skipping names with a dot
// leaves out "." and "..". The result is 0 if the directory can't be opened.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(BindListener, FallsBackToTheNextPortsThenAnyPort) {
  // Find four free ports in a row to play with.
  uint16_t base = 0;
  for (uint16_t p = 40000; p < 60000 && !base; p += 7) {
    bool free = true;
    // The probing socket is a temporary, gone at the end of the statement, so the port is free
    // again for the binds below.
    for (int i = 0; i < 4 && free; ++i) free = listen_tcp4(static_cast<uint16_t>(p + i)).ok();
    if (free) base = p;
  }
  ASSERT_NE(base, 0);
  {
    // The inner scope gives the port back; without it the first listen_tcp4 below would find base
    // still in use.
    auto l = bind_listener(base);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(*l->local_port(), base);
  }
  std::vector<Socket> taken;
  for (int i = 0; i < 2; ++i) taken.push_back(listen_tcp4(static_cast<uint16_t>(base + i)).value());
  {
    auto l = bind_listener(base);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(*l->local_port(), base + 2);
  }
  for (int i = 2; i < 4; ++i) taken.push_back(listen_tcp4(static_cast<uint16_t>(base + i)).value());
  // With base to base + 3 held by `taken`, the nearby ports are used up and any other port will
  // do.
  auto l = bind_listener(base);
  ASSERT_TRUE(l.ok());
  EXPECT_GT(*l->local_port(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_NE(*l->local_port(), base + i);
}

TEST(BindListener, WrapsPastTheLastPort) {
  auto top = listen_tcp4(65535);
  if (!top) GTEST_SKIP() << "port 65535 is in use here";
  // `top` must stay alive here: it keeps 65535 busy, and the next 16-bit port number after that
  // would be 0.
  auto l = bind_listener(65535);
  ASSERT_TRUE(l.ok());
  EXPECT_NE(*l->local_port(), 65535);
}

TEST(PeerText, FormatsBothFamilies) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(5000);
  inet_pton(AF_INET, "192.168.1.20", &a->sin_addr);
  EXPECT_EQ(peer_text(ss), "192.168.1.20:5000");
  sockaddr_storage s6{};
  auto* b = reinterpret_cast<sockaddr_in6*>(&s6);
  b->sin6_family = AF_INET6;
  b->sin6_port = htons(7);
  inet_pton(AF_INET6, "::1", &b->sin6_addr);
  EXPECT_EQ(peer_text(s6), "[::1]:7");
  // A zeroed address has neither family and gives empty text.
  EXPECT_EQ(peer_text(sockaddr_storage{}), "");
}

using HandshakeTest = LinkTest;

// What a phone sends first, and whether it should hear a reply.
TEST_F(HandshakeTest, BadFirstPacketsEndTheConnectionWithoutReply) {
  // Byte 0 is the kind and bytes 2 to 5 the length, highest byte first: a length of 8 becomes 0,
  // 0, 0, 8. The rest stays zero.
  auto header = [](uint8_t kind, uint32_t len) {
    std::vector<uint8_t> h(kHeaderSize, 0);
    h[0] = kind;
    for (int i = 0; i < 4; ++i) h[2 + i] = uint8_t(len >> (24 - 8 * i));
    return h;
  };
  // The announced length matches the payload, so these cases are refused for their content and not
  // for broken framing.
  auto with = [&](uint8_t kind, const std::string& payload) {
    auto h = header(kind, static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> w(kHeaderSize + payload.size());
    std::copy(h.begin(), h.end(), w.begin());
    std::copy(payload.begin(), payload.end(), w.begin() + kHeaderSize);
    return w;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
  };
  const Case cases[] = {
      {"PING first", with(PacketKind::PING, "12345678")},
      {"truncated header", std::vector<uint8_t>(9, 1)},
      {"4 GiB announced", header(PacketKind::HELLO, 0xFFFFFFFFu)},
      {"HELLO over 64 KiB", header(PacketKind::HELLO, kMaxHelloPayload + 1)},
      {"negative proto", with(PacketKind::HELLO, R"({"proto":-1})")},
      {"proto as text", with(PacketKind::HELLO, R"({"proto":"1"})")},
      {"pin twice", with(PacketKind::HELLO, R"({"pin":"1","pin":"2"})")},
      {"deep nesting", with(PacketKind::HELLO, R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}")},
      {"not JSON", with(PacketKind::HELLO, "hello")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPhone p = connect();
    ASSERT_TRUE(p.send_raw(c.wire.data(), c.wire.size()).ok());
    // Ending the stream tells the PC that no more header bytes follow; otherwise it could wait for
    // them past the 5 s read below.
    if (c.wire.size() < kHeaderSize) p.shutdown_write();
    auto r = p.read(5s);
    ASSERT_FALSE(r.ok()) << "got a reply of kind " << int(r->kind);
    // The message tells a real close from a read that merely ran out of time.
    EXPECT_EQ(r.error().message(), "closed by the PC");
  }
  EXPECT_FALSE(state->session_active);
  // And the listener still serves.
  TestPhone ok = media_phone();
}

// What a phone sends right behind its HELLO, in the same segment, is the
// session's: the HELLO is read no further than its own end.
TEST_F(HandshakeTest, PacketsRightBehindTheHelloReachTheSession) {
  auto wire = [](uint8_t kind, const std::string& payload) {
    std::vector<uint8_t> w(kHeaderSize + payload.size(), 0);
    w[0] = kind;
    for (int i = 0; i < 4; ++i) w[2 + i] = uint8_t(payload.size() >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), w.begin() + kHeaderSize);
    return w;
  };
  auto bytes = wire(PacketKind::HELLO, R"({"device_id":"p1"})");
  const auto ping = test::be64(77);
  auto after = wire(PacketKind::PING, std::string(ping.begin(), ping.end()));
  // Both packets go out in one send. A HELLO read that took bytes beyond its announced length
  // would swallow the PING, and no PONG with 77 would come.
  bytes.insert(bytes.end(), after.begin(), after.end());
  TestPhone p = connect();
  ASSERT_TRUE(p.send_raw(bytes.data(), bytes.size()).ok());
  auto reply = p.read_reply();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["ok"], true);
  auto pong = p.read_kind(PacketKind::PONG);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->payload, test::be64(77));
}

TEST_F(HandshakeTest, HelloFormsSelectTheConnection) {
  // Object with unknown keys, an array, and a capitalised purpose all make
  // media sessions.
  for (const char* hello : {R"({})", R"([99,"arr"])", R"({"purpose":"Transfer","what":{"x":[1]}})"}) {
    SCOPED_TRACE(hello);
    TestPhone p = connect();
    ASSERT_TRUE(p.send_text(PacketKind::HELLO, hello).ok());
    auto r = p.read_reply();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["transfer"], true);  // the media welcome
    ASSERT_TRUE(p.bye().ok());
    EXPECT_TRUE(p.wait_closed());
    // The next form starts with no media session running, so its reply can't depend on this one.
    ASSERT_TRUE(wait_session_over());
  }
}

TEST_F(HandshakeTest, TransferHelloIsAnsweredAndHandedOn) {
  TestPhone media = media_phone();  // a media session does not stop a transfer connection
  TestPhone p = connect();
  ASSERT_TRUE(p.hello({{"device_id", "p1"}, {"purpose", "transfer"}}).ok());
  auto r = p.read_kind(PacketKind::HELLO_REPLY);
  ASSERT_TRUE(r.ok());
  // Comparing the whole text also catches an added key, such as the "transfer" of the media
  // welcome.
  EXPECT_EQ(payload_text(*r), R"({"ok":true,"os":"linux","pc_id":"pc-1","pc_name":"Test PC","proto":1})");
}

TEST_F(HandshakeTest, SlowOrSilentHelloIsCutOffAfterTenSecondsInAll) {
  auto start = std::chrono::steady_clock::now();
  TestPhone silent = connect();
  TestPhone trickle = connect();
  // A HELLO one byte every half second never finishes; the time limit covers
  // the whole HELLO, not each receive.
  std::string hello = std::string(kHeaderSize, '\0');
  hello[0] = PacketKind::HELLO;
  // The lowest length byte announces 100 payload bytes. At most 40 bytes are sent, header
  // included, so the HELLO stays incomplete.
  hello[5] = 100;
  bool trickle_closed = false;
  for (size_t i = 0; i < 40 && !trickle_closed; ++i) {
    char c = i < hello.size() ? hello[i] : ' ';
    if (!trickle.send_raw(&c, 1).ok()) break;
    // This wait also sets the pace; 40 rounds of 500 ms allow 20 s, well past the expected
    // cut-off.
    trickle_closed = trickle.wait_closed(500ms);
  }
  EXPECT_TRUE(trickle_closed);
  // This phone connected first and sent nothing, so its time should be up by now too.
  EXPECT_TRUE(silent.wait_closed(3s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);
}

TEST_F(HandshakeTest, AThousandDroppedConnectionsLeaveNothingBehind) {
  { TestPhone warm = media_phone(); }
  // The flag can drop before the session's threads have exited, hence the extra pause before the
  // baseline is taken.
  ASSERT_TRUE(wait_session_over());
  std::this_thread::sleep_for(300ms);
  const size_t threads_before = thread_count();
  for (int i = 0; i < 1000; ++i) {
    auto p = TestPhone::connect("127.0.0.1", port);
    ASSERT_TRUE(p.ok()) << i;
    // That is i = 1, 4, 7 and so on, 333 of the 1000; the others close without sending a byte.
    if (i % 3 == 1) (void)p->send_raw("\x01\x00\x00", 3);  // and some a broken header
  }
  // The session threads end once their peers are gone. The listener may still
  // be accepting the last of them, so the count must stay down for a while.
  auto until = std::chrono::steady_clock::now() + 10s;
  auto low_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    // One sample above the allowance of two threads restarts the half second of quiet.
    if (thread_count() > threads_before + 2) low_since = std::chrono::steady_clock::now();
    else if (std::chrono::steady_clock::now() - low_since >= 500ms) break;
    std::this_thread::sleep_for(50ms);
  }
  // Counted afresh, so running out of the 10 s with threads left over fails here.
  EXPECT_LE(thread_count(), threads_before + 2);
  TestPhone p = media_phone();
  barrier(p);
}

}  // namespace
}  // namespace tamsorin
