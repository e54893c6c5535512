/*
 * Checks the packet format, PacketReader, PacketWriter and writer_loop over real TCP pairs. One
 * end sends, through the writer or as bytes built by hand, and a reader on the other end must give
 * back the same packets or the expected error text. The hand-built headers spell out the wire
 * layout apart from the writer, so a mistake shared by writer and reader still shows. Large
 * payloads are written from a second thread, because a write can block until the other end reads.
 */
#include "server/packet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "platform/clock.h"
#include "tcp_pair.h"

namespace tamsorin {
namespace {

using test::send_bytes;
using test::tcp_pair;

// Wire layout: kind, flags, four length bytes and eight timestamp bytes, both numbers big-endian,
// 14 bytes in all. A length of 65537 goes out as 00 01 00 01.
std::vector<uint8_t> header(uint8_t kind, uint8_t flags, uint32_t len, uint64_t ts) {
  std::vector<uint8_t> h = {kind, flags};
  for (int i = 3; i >= 0; --i) h.push_back(uint8_t(len >> (8 * i)));
  for (int i = 7; i >= 0; --i) h.push_back(uint8_t(ts >> (8 * i)));
  return h;
}

// The second term shifts each block of 256 bytes by one, so blocks that are swapped or repeated
// show up: byte 0 is 0, byte 1 is 131 and byte 256 is 1.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + (i >> 8));
  return v;
}

TEST(Packet, RoundTripsEverySizeKindAndFlag) {
  struct Case {
    uint8_t kind, flags;
    size_t size;
  };
  // The sizes sit around the buffer's edges: header and payload filling it exactly, a payload as
  // large as the buffer alone, and one that needs several fills.
  const Case cases[] = {
      {PacketKind::HELLO, 0, 0},
      {PacketKind::VIDEO_FRAME, kKeyFrameFlag, 1},
      {200, 0xFF, kHeaderSize},  // an unlisted kind comes back unchanged
      {PacketKind::FILE_DATA, 0, kPacketBufferSize - kHeaderSize},
      {PacketKind::FILE_DATA, 0, kPacketBufferSize},
      {PacketKind::FILE_DATA, 0, 3 * kPacketBufferSize + 7},
      {PacketKind::FILE_DATA, 0, kMaxPayload},  // the limit itself is allowed
  };
  auto [a, b] = tcp_pair();
  // The thread gets only the descriptor's number, so the socket must stay open until the join
  // below.
  std::thread w([fd = a.fd(), &cases] {
    PacketWriter writer(fd);
    uint64_t ts = 1;
    for (const Case& c : cases) {
      // Shifting by 40 puts the counter above the low 32 bits, so a timestamp cut to 32 bits would
      // arrive as 0.
      Packet p{c.kind, c.flags, ts++ << 40, pattern(c.size)};
      ASSERT_TRUE(writer.write_packet(p).ok());
    }
  });
  // One reader serves the whole stream: it may already hold bytes of the next packet, which a new
  // reader would lose.
  PacketReader reader(b.fd());
  uint64_t ts = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto p = reader.read_packet();
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->flags, c.flags);
    EXPECT_EQ(p->timestamp_us, ts++ << 40);
    EXPECT_EQ(p->payload, pattern(c.size));
  }
  w.join();
}

TEST(Packet, ReadsPacketsThatArriveTogetherOrByteByByte) {
  auto [a, b] = tcp_pair();
  std::vector<uint8_t> wire;
  // Packet k carries k bytes of value k, so the three take 15, 16 and 17 bytes and a boundary off
  // by one spoils the next header.
  for (uint8_t k = 1; k <= 3; ++k) {
    auto h = header(k, 0, k, 0x0102030405060708);
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), k, k);
  }
  send_bytes(a.fd(), wire.data(), wire.size());                        // all three in one send
  for (uint8_t i : {0, 1, 2}) send_bytes(a.fd(), wire.data() + i, 1);  // then a header in pieces
  // The first packet again: after three single bytes come the other 11 header bytes and its one
  // payload byte.
  send_bytes(a.fd(), wire.data() + 3, kHeaderSize - 3 + 1);
  PacketReader reader(b.fd());
  for (uint8_t k = 1; k <= 3; ++k) {
    auto p = reader.read_packet();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->kind, k);
    EXPECT_EQ(p->timestamp_us, 0x0102030405060708u);
    EXPECT_EQ(p->payload, std::vector<uint8_t>(k, k));
  }
  auto p = reader.read_packet();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->payload, std::vector<uint8_t>(1, 1));
}

// Header first, payload in pieces of the caller's size: the same bytes as
// read_packet gives, whether they were buffered already (small packets sent
// together with the one before) or still in the socket (large ones), and
// mixed freely with read_packet.
TEST(Packet, HeadThenPayloadInPiecesGivesTheSameBytes) {
  auto [a, b] = tcp_pair();
  const std::vector<size_t> sizes = {0, 5, kHeaderSize, 3 * kPacketBufferSize + 7, 1 << 20, 9};
  std::thread w([fd = a.fd(), &sizes] {
    PacketWriter writer(fd);
    uint8_t kind = 1;
    for (size_t n : sizes) ASSERT_TRUE(writer.write_packet(Packet{kind++, 0, 42, pattern(n)}).ok());
  });
  PacketReader reader(b.fd());
  uint8_t kind = 1;
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    // Kinds run from 1 to 6, so the third and sixth sizes go through read_packet and the two
    // largest through read_into.
    if (kind % 3 == 0) {  // every third one the usual way
      auto p = reader.read_packet();
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->payload, pattern(n));
      ++kind;
      continue;
    }
    auto h = reader.read_head();
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->kind, kind++);
    EXPECT_EQ(h->timestamp_us, 42u);
    ASSERT_EQ(h->length, n);
    std::vector<uint8_t> got(n);
    // An empty payload skips the loop. The one of 1048576 bytes takes ten steps of 100000 and a
    // last one of 48576.
    for (size_t off = 0; off < n;) {
      const size_t step = std::min<size_t>(n - off, 100'000);
      ASSERT_TRUE(reader.read_into(got.data() + off, step).ok());
      off += step;
    }
    EXPECT_EQ(got, pattern(n));
  }
  w.join();
  // The earlier payloads were read to their last byte, so the reader stands at a packet boundary
  // and takes this as the next header.
  auto over = header(PacketKind::FILE_DATA, 0, kMaxPayload + 1, 0);
  send_bytes(a.fd(), over.data(), over.size());
  EXPECT_EQ(reader.read_head().error().message(), kPacketTooLarge);
}

TEST(Packet, RefusesLengthsOverTheLimitBeforeReadingThem) {
  for (uint32_t len : {kMaxPayload + 1, 0xFFFFFFFFu}) {
    auto [a, b] = tcp_pair();
    auto h = header(PacketKind::VIDEO_FRAME, 0, len, 0);
    // Only the header is sent, so a reader that went on to the payload would wait here without
    // end.
    send_bytes(a.fd(), h.data(), h.size());
    PacketReader reader(b.fd());
    auto p = reader.read_packet();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), kPacketTooLarge);
  }
  // The handshake reads with a lower limit.
  auto [a, b] = tcp_pair();
  // One byte over the limit passed below, yet well under kMaxPayload, so only the caller's limit
  // can refuse it.
  auto h = header(PacketKind::HELLO, 0, 65537, 0);
  send_bytes(a.fd(), h.data(), h.size());
  PacketReader reader(b.fd());
  EXPECT_EQ(reader.read_packet(65536).error().message(), kPacketTooLarge);
}

TEST(Packet, PeerThatHangsUpEarlyIsAnUnexpectedEnd) {
  struct Case {
    const char* what;
    uint32_t announced;
    size_t sent;  // bytes after which the peer closes
  };
  const Case cases[] = {
      {"nothing", 10, 0},
      {"13 header bytes", 10, kHeaderSize - 1},
      {"half a small payload", 10, kHeaderSize + 5},
      {"a sliver of a huge payload", kMaxPayload, kHeaderSize + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = tcp_pair();
    auto wire = header(PacketKind::MIC_AUDIO, 0, c.announced, 0);
    // Cuts the header short or pads it with payload: 13 leaves off the last timestamp byte, 19
    // adds five of the ten announced bytes.
    wire.resize(c.sent, 7);
    if (!wire.empty()) send_bytes(a.fd(), wire.data(), wire.size());
    a.close();
    PacketReader reader(b.fd());
    auto p = reader.read_packet();
    ASSERT_FALSE(p.ok());
    // Even a close before the first byte counts as an unexpected end; the reader has no separate
    // result for a tidy goodbye.
    EXPECT_EQ(p.error().message(), kUnexpectedEnd);
  }
}

TEST(Packet, ShutDownSocketReadsAsEndAndTimeOutIsAnError) {
  auto [a, b] = tcp_pair();
  PacketReader reader(b.fd());
  timeval tv{0, 100 * 1000};
  ASSERT_EQ(setsockopt(b.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  auto p = reader.read_packet();
  ASSERT_FALSE(p.ok());
  // Callers can tell the two apart by the message alone, so a timeout of 100 ms must not read like
  // a hang-up.
  EXPECT_NE(p.error().message(), kUnexpectedEnd);
  ::shutdown(b.fd(), SHUT_RDWR);
  EXPECT_EQ(reader.read_packet().error().message(), kUnexpectedEnd);
}

TEST(Packet, JsonPacketSortsKeysAndStampsTheTime) {
  nlohmann::json v;
  // Set in the reverse of the expected order: nlohmann::json keeps object keys sorted, so "ok"
  // comes out first.
  v["reason"] = "busy";
  v["ok"] = false;
  uint64_t before = now_micros();
  Packet p = json_packet(PacketKind::HELLO_REPLY, v);
  EXPECT_EQ(p.kind, PacketKind::HELLO_REPLY);
  EXPECT_EQ(p.flags, 0);
  EXPECT_GE(p.timestamp_us, before);
  EXPECT_LE(p.timestamp_us, now_micros());
  EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), R"({"ok":false,"reason":"busy"})");

  // Quote, backslash, newline and a control byte must be escaped, while the accented letter stays
  // as plain UTF-8.
  nlohmann::json text = {{"text", "a\"\\\n\x01é"}};
  p = json_packet(PacketKind::TEXT, text);
  EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), "{\"text\":\"a\\\"\\\\\\n\\u0001é\"}");

  // A value that cannot be written as JSON text gives an empty payload.
  p = json_packet(PacketKind::TEXT, nlohmann::json{{"text", std::string("\xff\xfe")}});
  EXPECT_TRUE(p.payload.empty());
}

TEST(WriterLoop, WritesWhatWasQueuedThenShutsTheConnection) {
  auto [a, b] = tcp_pair();
  // Room for eight, so the three sends below succeed although nothing is taking packets yet.
  auto [tx, rx] = make_channel<Packet>(8);
  for (uint8_t k : {1, 2, 3}) ASSERT_EQ(tx.try_send(make_packet(k, {k})), SendStatus::Ok);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  Sender<Packet> keep = tx;  // a second sender that goes later
  // Drops the first sender; the channel stays open through the copy.
  tx = Sender<Packet>();
  std::thread w(writer_loop, std::move(rx), PacketWriter(a.fd()), alive);
  // The loop ends only when no sender is left, so without this the join would hang. What is still
  // queued must go out first.
  keep = Sender<Packet>();  // the last sender gone while three packets wait
  w.join();
  EXPECT_FALSE(*alive);
  PacketReader reader(b.fd());
  for (uint8_t k : {1, 2, 3}) {
    auto p = reader.read_packet();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->kind, k);
  }
  // The test still holds its own end open, so this end of stream can only come from the loop's
  // shutdown.
  EXPECT_EQ(reader.read_packet().error().message(), kUnexpectedEnd);
}

TEST(WriterLoop, FailedWriteEndsTheLoopAndLaterSendsFail) {
  auto [a, b] = tcp_pair();
  auto [tx, rx] = make_channel<Packet>(512);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::thread w(writer_loop, std::move(rx), PacketWriter(a.fd()), alive);
  b.close();  // the phone hangs up; writes start failing (no SIGPIPE)
  SendStatus st = SendStatus::Ok;
  // The first writes after the hang-up can still succeed, as the kernel accepts them before it
  // learns that the peer is gone; hence many packets rather than one.
  for (int i = 0; i < 10000 && *alive; ++i) {
    st = tx.send(make_packet(PacketKind::SPEAKER_AUDIO, std::vector<uint8_t>(1920)));
    if (st == SendStatus::Closed) break;
  }
  w.join();
  EXPECT_FALSE(*alive);
  // The loop owned the receiver, so its end closes the channel for the senders.
  EXPECT_EQ(tx.try_send(make_packet(PacketKind::PING)), SendStatus::Closed);
  // The connection itself was shut down, not only the writer's handle.
  char c;
  EXPECT_EQ(::recv(a.fd(), &c, 1, 0), 0);
}

}  // namespace
}  // namespace tamsorin
