// The transfer connection end to end: the real listener and handshake on a
// loopback port, the test phone on the other side, files on disk.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/files.h"
#include "phone/test_phone.h"
#include "server/listener.h"
#include "support/process.h"
#include "transfer/transfer_api.h"
#include "transfer/transfer_state.h"
#include "unit/transfer/transfer_testing.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::write;
using test::pattern;
using nlohmann::json;
using namespace std::chrono_literals;
using test::TestPhone;

// What the phone got of one batch from the PC.
struct Arrived {
  std::map<std::string, std::string> files;  // completed files by path
  // Overwritten by each FILE_HEADER, so after a batch it is the header of the last file, from
  // which the tests read the batch totals.
  json last_header;
  // Set when a BATCH_CANCEL ended the reading; files then holds only what was complete before it.
  bool cancelled = false;
};

// The PC side runs inside the test process. Tests drive it from two ends: through s.state and the
// transfer functions as the page would, and through a TestPhone on a real socket as the phone
// would. The log in s records the events and toasts that come out.
class TransferE2E : public ::testing::Test {
 protected:
  // The order of these members matters, since they are built from top to bottom: root, source and
  // s need dir, and t refers into s.
  test::TempDir dir;
  fs::path root = fs::path(dir.path()) / "received";
  fs::path source = fs::path(dir.path()) / "source";
  test::StateWithLog s{root.string()};
  Transfers& t = s.state->transfers;
  uint16_t port = 0;

  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    s.state->pc_id = "pc-1";
    s.state->video_stats = std::make_shared<VideoStats>();
    s.state->settings.lock()->pc_name = "Test PC";
    // The phones in this file send no PIN and are admitted all the same, because they come from
    // loopback.
    s.state->pin.set("123456");
    auto l = bind_listener(0);
    ASSERT_TRUE(l.ok());
    // Port 0 lets the system pick a free port. It has to be read here, because the next line moves
    // the listener into the server.
    port = *l->local_port();
    spawn_server(s.state, std::move(*l));
  }
  // The limit outlives the fixture. SilentPhoneIsDropped lowers it to 400 ms, and this puts it
  // back even when that test fails, so that later tests do not lose their connections.
  void TearDown() override { set_transfer_receive_limit(30s); }

  // A big batch and two small ones behind it, queued in that order.
  std::array<Result<std::string>, 3> queue_three_batches(unsigned seed) {
    // 30 MiB is large enough that the batch is still being sent when a test has read its first
    // FILE_DATA and then drops or replaces the connection.
    write(source / "big.bin", pattern(30 << 20, seed));
    write(source / "two.txt", "second batch");
    write(source / "three.txt", "third batch");
    // The elements of a braced list are evaluated from left to right, so the batches are queued as
    // big, two, three. Function arguments would give no such guarantee.
    return {queue_paths(*s.state, {(source / "big.bin").string()}),
            queue_paths(*s.state, {(source / "two.txt").string()}),
            queue_paths(*s.state, {(source / "three.txt").string()})};
  }

  // A phone with an accepted transfer connection that the PC has installed.
  TestPhone transfer_phone() {
    auto p = TestPhone::connect("127.0.0.1", port);
    EXPECT_TRUE(p.ok());
    EXPECT_TRUE(p->hello({{"purpose", "transfer"}, {"device_id", "p1"}, {"device_name", "Phone"}}).ok());
    auto r = p->read_reply();
    EXPECT_TRUE(r.ok() && (*r)["ok"] == true);
    // On a first connection the reply can reach the phone before the link is in place, and a text
    // queued in that gap would be refused with "not_connected".
    EXPECT_TRUE(test::eventually([&] { return transfer_snapshot(t)["connected"] == true; }));
    return std::move(*p);
  }

  // Waits until the PC has handled everything the phone sent so far.
  void barrier(TestPhone& p) {
    // This works because the PC handles a connection's packets in order: the PONG for this PING
    // can only follow the work on everything sent before it. A failed ASSERT leaves barrier only,
    // and the calling test goes on.
    ASSERT_TRUE(p.ping(42).ok());
    ASSERT_TRUE(p.read_kind(PacketKind::PONG).ok());
  }

  // Reads one batch from the PC: `files` complete files, or up to its
  // BATCH_CANCEL. PINGs are answered on the way.
  Arrived receive_batch(TestPhone& p, size_t files, test::Millis limit = 20s) {
    // The limit applies to each read and not to the whole batch, so a slow but steady transfer
    // does not run into it.
    Arrived a;
    std::string path, bytes;
    size_t done = 0;
    // Counts FILE_END packets and does not look at batch ids. With files = 1 each call takes the
    // next file on the connection, which lets the tests see the order of one-file batches.
    while (done < files) {
      auto pk = p.read(limit);
      if (!pk) {
        ADD_FAILURE() << "phone read: " << pk.error().message();
        return a;
      }
      switch (pk->kind) {
        // While it receives files the phone sends little else than these answers, and the PC drops
        // a phone that stays silent past the receive limit.
        case PacketKind::PING:
          (void)p.pong(pk->payload);
          break;
        // FILE_DATA carries bare bytes with no file id, so they belong to the latest header. Path
        // and buffer start afresh here.
        case PacketKind::FILE_HEADER:
          a.last_header = *test::payload_json(*pk);
          path = a.last_header["path"];
          bytes.clear();
          break;
        case PacketKind::FILE_DATA:
          bytes.append(pk->payload.begin(), pk->payload.end());
          break;
        // An empty file has a header and an end with no data between them, and is stored as "".
        case PacketKind::FILE_END:
          a.files[path] = bytes;
          ++done;
          break;
        // A file cut off by the cancel is left out of the result, since only FILE_END stores one.
        case PacketKind::BATCH_CANCEL:
          a.cancelled = true;
          return a;
        default:
          break;
      }
    }
    return a;
  }

  void send_file(TestPhone& p, const std::string& batch, const std::string& id, const std::string& path,
                 const std::string& bytes, uint64_t files, uint64_t total) {
    // The batch totals go into every header, so the caller passes the same files and total for
    // each file of one batch.
    ASSERT_TRUE(p.send_json(PacketKind::FILE_HEADER, {{"id", id},
                                                      {"batch", batch},
                                                      {"path", path},
                                                      {"size", bytes.size()},
                                                      {"batch_name", ""},
                                                      {"batch_files", files},
                                                      {"batch_bytes", total}})
                    .ok());
    // Sends pieces of at most 1 MiB: 1,500,000 bytes go as 1,048,576 and then 451,424. For an
    // empty file the loop does not run, and the end follows the header directly.
    for (size_t off = 0; off < bytes.size(); off += 1 << 20)
      ASSERT_TRUE(
          p.send(PacketKind::FILE_DATA, {bytes.begin() + off, bytes.begin() + std::min(bytes.size(), off + (1 << 20))})
              .ok());
    ASSERT_TRUE(p.send_json(PacketKind::FILE_END, {{"id", id}}).ok());
  }

  // Counts the link events reported so far and not the present state, so it also catches a short
  // disconnect that a later snapshot would no longer show.
  int link_events(bool connected) {
    int n = 0;
    for (const auto& e : s.log->transfers())
      if (e["kind"] == "link" && e["connected"] == connected) ++n;
    return n;
  }
};

TEST_F(TransferE2E, TextEachWay) {
  TestPhone p = transfer_phone();
  ASSERT_TRUE(p.send_json(PacketKind::TEXT, {{"text", "from phone"}}).ok());
  // Without this the snapshot could be taken before the PC has stored the text.
  barrier(p);
  json first = transfer_snapshot(t)["messages"][0];
  EXPECT_EQ(first["dir"], "in");
  EXPECT_EQ(first["text"], "from phone");
  ASSERT_TRUE(queue_text(*s.state, "  from pc  "));
  auto text = p.read_kind(PacketKind::TEXT);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(test::payload_text(*text), R"({"text":"from pc"})");
  EXPECT_EQ(link_events(true), 1);
}

TEST_F(TransferE2E, NestedFolderEachWayByteForByte) {
  TestPhone p = transfer_phone();
  // The tree covers a file of more than one packet, an empty one, a one-byte one and a folder
  // inside a folder. Its keys have the form of Arrived::files, so the way back can be compared as
  // a whole map.
  const std::map<std::string, std::string> tree = {{"album/a.jpg", pattern(1'500'000, 1)},
                                                   {"album/empty.txt", ""},
                                                   {"album/sub/deeper/b.raw", pattern(2'100'000, 2)},
                                                   {"album/sub/c.txt", "c"}};
  // Four files with 1,500,000 + 0 + 2,100,000 + 1 = 3,600,001 bytes.
  uint64_t total = 0;
  for (const auto& [rel, bytes] : tree) total += bytes.size();
  int i = 0;
  for (const auto& [rel, bytes] : tree) send_file(p, "b1", "b1-" + std::to_string(i++), rel, bytes, tree.size(), total);
  // The PC lists an incoming batch under the phone's name for it with "in-" in front. The files
  // are compared only after the item is done.
  ASSERT_TRUE(s.log->wait_item("in-b1", "done"));
  for (const auto& [rel, bytes] : tree) EXPECT_EQ(slurp(root / rel), bytes) << rel;
  // One toast for the whole batch, with the name of its top folder, and none for the single files.
  EXPECT_EQ(s.log->toasts(), (std::vector<std::string>{"Received album"}));

  // And back: the same tree from the PC's disk.
  for (const auto& [rel, bytes] : tree) write(source / rel, bytes);
  // Queues the folder itself, so the paths sent begin with "album/" and match the keys of the
  // tree.
  auto id = queue_paths(*s.state, {(source / "album").string()});
  ASSERT_TRUE(id) << id.error().message();
  Arrived a = receive_batch(p, tree.size());
  EXPECT_EQ(a.files, tree);
  EXPECT_EQ(a.last_header["batch_files"], tree.size());
  EXPECT_EQ(a.last_header["batch_bytes"], total);
  EXPECT_TRUE(s.log->wait_item(*id, "done"));
}

TEST_F(TransferE2E, CancelFromEachSideMidFile) {
  TestPhone p = transfer_phone();
  write(source / "big.bin", pattern(40 << 20, 3));
  // The page cancels while the PC sends.
  auto id = queue_paths(*s.state, {(source / "big.bin").string()});
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.read_kind(PacketKind::FILE_DATA).ok());
  cancel_item(t, s.state->event_sink, *id);
  auto bc = p.read_kind(PacketKind::BATCH_CANCEL, 10s);
  ASSERT_TRUE(bc.ok());
  EXPECT_EQ(test::payload_text(*bc), R"({"batch":")" + *id + R"("})");
  EXPECT_TRUE(s.log->wait_item(*id, "cancelled"));

  // The phone cancels what the PC sends.
  auto id2 = queue_paths(*s.state, {(source / "big.bin").string()});
  ASSERT_TRUE(id2);
  ASSERT_TRUE(p.read_kind(PacketKind::FILE_DATA).ok());
  ASSERT_TRUE(p.send_json(PacketKind::BATCH_CANCEL, {{"batch", *id2}}).ok());
  EXPECT_TRUE(s.log->wait_item(*id2, "cancelled"));
  // The PC's sender stops and says so with a BATCH_CANCEL of its own, which
  // may come after the item is shown cancelled: it is read here, so that it
  // is not taken for the answer to the next cancel.
  auto echo = p.read_kind(PacketKind::BATCH_CANCEL, 10s);
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(test::payload_text(*echo), R"({"batch":")" + *id2 + R"("})");

  // The page cancels what the phone sends: the phone is told, the part goes.
  ASSERT_TRUE(
      p.send_json(PacketKind::FILE_HEADER, {{"id", "f"}, {"batch", "pb"}, {"path", "half.bin"}, {"size", 10}}).ok());
  ASSERT_TRUE(p.send(PacketKind::FILE_DATA, {1, 2, 3}).ok());
  barrier(p);
  EXPECT_TRUE(fs::exists(root / "half.bin.tamsorin-part"));
  cancel_item(t, s.state->event_sink, "in-pb");
  auto told = p.read_kind(PacketKind::BATCH_CANCEL, 10s);
  ASSERT_TRUE(told.ok());
  EXPECT_EQ(test::payload_text(*told), R"({"batch":"pb"})");
  ASSERT_TRUE(p.send(PacketKind::FILE_DATA, {4, 5, 6}).ok());
  barrier(p);
  EXPECT_FALSE(fs::exists(root / "half.bin.tamsorin-part"));
  EXPECT_FALSE(fs::exists(root / "half.bin"));
  EXPECT_EQ(find_item(t, "in-pb")->state, "cancelled");
}

TEST_F(TransferE2E, NewerConnectionReplacesOlderAndTakesOverItsBatch) {
  TestPhone first = transfer_phone();
  const std::string bytes = pattern(30 << 20, 4);
  write(source / "movie.bin", bytes);
  // An incoming batch left open on the first connection is its own to fail.
  ASSERT_TRUE(
      first.send_json(PacketKind::FILE_HEADER, {{"id", "f"}, {"batch", "old"}, {"path", "o.bin"}, {"size", 9}}).ok());
  // Makes sure that the PC has opened "in-old" on the first connection before the second one
  // arrives; otherwise there might be no batch to fail.
  barrier(first);
  auto id = queue_paths(*s.state, {(source / "movie.bin").string()});
  ASSERT_TRUE(id);
  ASSERT_TRUE(first.read_kind(PacketKind::FILE_DATA).ok());
  // The first phone stops reading; a second one connects.
  TestPhone second = transfer_phone();
  EXPECT_TRUE(first.wait_closed(10s));
  Arrived a = receive_batch(second, 1, 30s);
  EXPECT_EQ(a.files["movie.bin"].size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 30 MiB of bytes. The full size
  // shows that the second phone got the file from its beginning.
  EXPECT_TRUE(a.files["movie.bin"] == bytes);
  EXPECT_TRUE(s.log->wait_item(*id, "done"));
  EXPECT_TRUE(s.log->wait_item("in-old", "failed"));
  EXPECT_EQ(find_item(t, "in-old")->error, "disconnected");
  // The page saw the new link only: no "connected": false in between.
  EXPECT_EQ(link_events(true), 2);
  EXPECT_EQ(link_events(false), 0);
  ASSERT_TRUE(queue_text(*s.state, "to the second"));
  EXPECT_TRUE(second.read_kind(PacketKind::TEXT).ok());
}

// The batch in flight when a newer connection takes over goes out again
// first, and the batches queued behind it follow in their order.
TEST_F(TransferE2E, TakeOverKeepsTheOrderOfBatches) {
  TestPhone first = transfer_phone();
  const auto [big, two, three] = queue_three_batches(6);
  ASSERT_TRUE(big && two && three);
  ASSERT_TRUE(first.read_kind(PacketKind::FILE_DATA).ok());
  TestPhone second = transfer_phone();
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    // Each batch holds one file, so one call reads one batch, and the path tells which it was.
    Arrived a = receive_batch(second, 1, 30s);
    ASSERT_EQ(a.files.size(), 1u);
    order.push_back(a.files.begin()->first);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"big.bin", "two.txt", "three.txt"}));
  EXPECT_TRUE(s.log->wait_item(*three, "done"));
}

TEST_F(TransferE2E, SilentPhoneIsDropped) {
  // Lowered before the phone connects, so that its connection runs under the short limit.
  set_transfer_receive_limit(400ms);
  TestPhone p = transfer_phone();
  // An answer to a PING would count as a sign of life, so the phone has to stop answering to be
  // silent.
  p.set_answer_pings(false);
  // Five bytes are promised and none follow, which leaves an incoming batch open for the drop to
  // fail.
  ASSERT_TRUE(
      p.send_json(PacketKind::FILE_HEADER, {{"id", "f"}, {"batch", "quiet"}, {"path", "q.bin"}, {"size", 5}}).ok());
  EXPECT_TRUE(p.wait_closed(10s));
  EXPECT_TRUE(s.log->wait_item("in-quiet", "failed"));
  EXPECT_EQ(find_item(t, "in-quiet")->error, "disconnected");
  // Polled, because the link event may come a little after the batch has failed.
  EXPECT_TRUE(test::eventually([&] { return link_events(false) == 1; }));
  EXPECT_FALSE(fs::exists(root / "q.bin.tamsorin-part"));
  EXPECT_EQ(transfer_snapshot(t)["connected"], false);
}

TEST_F(TransferE2E, DropDuringSendKeepsQueuedBatchesForTheNextConnection) {
  TestPhone first = transfer_phone();
  const auto [big, two, three] = queue_three_batches(5);
  ASSERT_TRUE(big && two && three);
  ASSERT_TRUE(first.read_kind(PacketKind::FILE_DATA).ok());
  first.close();
  // Unlike in a takeover, no newer connection is there to carry the running batch on, so it fails;
  // the two that had not started stay queued.
  EXPECT_TRUE(s.log->wait_item(*big, "failed"));
  EXPECT_EQ(find_item(t, *big)->error, "disconnected");
  // The calls below need the link to be gone: before that, queue_text could still accept the text.
  EXPECT_TRUE(test::eventually([&] { return link_events(false) == 1; }));
  EXPECT_EQ(find_item(t, *two)->state, "queued");
  EXPECT_EQ(find_item(t, *three)->state, "queued");
  EXPECT_EQ(queue_text(*s.state, "x").error().message(), "not_connected");

  TestPhone second = transfer_phone();
  // The failed batch is not sent again, so the first file to arrive is two.txt.
  Arrived a = receive_batch(second, 1);
  Arrived b = receive_batch(second, 1);
  EXPECT_EQ(a.files["two.txt"], "second batch");
  EXPECT_EQ(b.files["three.txt"], "third batch");
  EXPECT_TRUE(s.log->wait_item(*two, "done"));
  EXPECT_TRUE(s.log->wait_item(*three, "done"));
}

}  // namespace
}  // namespace tamsorin
