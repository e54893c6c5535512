/*
 * Drives directory walking, batch queueing and the sending loop with real files in a temporary
 * directory. The fixture puts a link into the shared Transfers so that queue_paths accepts work. A
 * test then takes the queued job out itself, passes it to sender_loop with the channel's sending
 * end, and reads the packets back from the receiving end, in place of the phone. Results are
 * checked in those packets, in the recorded item and, for cancelling, in the event log.
 */
#include "transfer/sender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/process.h"
#include "transfer/transfer_state.h"
#include "transfer_testing.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Missing parent directories are created, and n = 0 gives an empty file. The temporary stream
// closes at the end of the statement, so the full size is on disk before the next step looks at
// it.
void write(const fs::path& p, size_t n, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, fill);
}

std::vector<std::string> rel_paths(const std::vector<SendEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.rel_path);
  return out;
}

// For packets with a JSON payload; FILE_DATA carries raw file bytes, on which parse would throw.
json payload_json(const Packet& p) { return json::parse(p.payload.begin(), p.payload.end()); }

class SenderTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::StateWithLog s;
  // Refers into s, so s has to be declared first.
  Transfers& t = s.state->transfers;
  Receiver<Packet> rx;
  Sender<Packet> tx;
  // The link slot gets a copy of this pointer and sender_loop a reference to the same atomic, so
  // storing false here ends the link for both.
  AliveFlag alive = std::make_shared<std::atomic<bool>>(true);

  // cap is the number of packets the channel holds. With 64, a small job fits entirely and
  // sender_loop can run on the test's own thread before anything is read; with 1, it stalls until
  // someone reads.
  void link(size_t cap = 64) {
    auto [a, b] = make_channel<Packet>(cap);
    tx = a;
    rx = std::move(b);
    std::lock_guard lk(t.link_mu);
    t.link_slot = TransferLink{a, Socket(), alive};
  }
  std::string at(const std::string& rel) { return (fs::path(dir.path()) / rel).string(); }
  // Call after a successful queue_paths, since front() needs a job to be there. Once the job is
  // out of t.jobs, cancel_item no longer finds it waiting.
  TransferJob take_job() {
    std::lock_guard lk(t.jobs_mu);
    TransferJob j = t.jobs.front();
    t.jobs.pop_front();
    return j;
  }
  // Takes what is queued at this moment without waiting, so call it after sender_loop has
  // returned.
  std::vector<Packet> drain() {
    std::vector<Packet> out;
    while (auto p = rx.try_recv()) out.push_back(std::move(*p));
    return out;
  }
};

TEST_F(SenderTest, WalkOrderSkipsLinksAndSpecialFiles) {
  for (auto* n : {"B.txt", "a.txt", "10.jpg", "9.jpg", "l.txt", "n.txt", "m/inner.txt", "m/z/deep.txt"})
    write(at("top/" + std::string(n)), 1);
  fs::create_directories(at("top/empty"));
  ASSERT_EQ(::symlink(at("top/a.txt").c_str(), at("top/link.txt").c_str()), 0);
  // Following this link would list the files of m a second time.
  ASSERT_EQ(::symlink(at("top/m").c_str(), at("top/linkdir").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("top/pipe").c_str(), 0600), 0);
  std::vector<SendEntry> out;
  walk_dir(at("top"), "top", out);
  EXPECT_EQ(rel_paths(out), (std::vector<std::string>{"top/10.jpg", "top/9.jpg", "top/B.txt", "top/a.txt", "top/l.txt",
                                                      "top/m/inner.txt", "top/m/z/deep.txt", "top/n.txt"}));
  for (const auto& e : out) EXPECT_FALSE(e.follow_links) << e.rel_path;
}

TEST_F(SenderTest, QueuePathsNamesBatches) {
  link();
  write(at("a.txt"), 3);
  write(at("b.txt"), 4);
  write(at("Photos/b.jpg"), 5);
  write(at("Photos/sub/c.jpg"), 6);
  // Together with a.txt these make "11 files": the name counts the files found, not the two paths
  // given.
  for (int i = 0; i < 10; ++i) write(at("ten/f" + std::to_string(i)), 1);
  fs::create_directories(at("empty"));
  fs::create_directories(at("links"));
  ASSERT_EQ(::symlink(at("a.txt").c_str(), at("links/l").c_str()), 0);
  ASSERT_EQ(::symlink(at("Photos").c_str(), at("album").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);

  struct Case {
    std::vector<std::string> paths;
    std::string name;  // empty: refused with nothing_to_send
    // Left empty beside a non-empty name, the path comparison is skipped.
    std::vector<std::string> rels;
  };
  // std::filesystem gives "Photos/" an empty filename, so the case with the trailing slash checks
  // that both name and prefix still come out as Photos.
  const std::vector<Case> cases = {
      {{at("a.txt")}, "a.txt", {"a.txt"}},
      {{at("Photos")}, "Photos", {"Photos/b.jpg", "Photos/sub/c.jpg"}},
      {{at("Photos") + "/"}, "Photos", {"Photos/b.jpg", "Photos/sub/c.jpg"}},
      {{at("a.txt"), at("b.txt")}, "2 files", {"a.txt", "b.txt"}},
      {{at("a.txt"), at("ten")}, "11 files", {}},
      {{at("album")}, "album", {"album/b.jpg", "album/sub/c.jpg"}},  // a chosen link is followed
      {{at("empty")}, "", {}},
      {{at("links")}, "", {}},
      {{at("fifo")}, "", {}},
      {{at("missing"), "/"}, "", {}},
  };
  for (const auto& c : cases) {
    auto r = queue_paths(t, s.state->event_sink, c.paths);
    if (c.name.empty()) {
      ASSERT_FALSE(r) << c.paths[0];
      EXPECT_EQ(r.error().message(), "nothing_to_send");
      continue;
    }
    ASSERT_TRUE(r) << c.paths[0];
    auto it = find_item(t, *r);
    ASSERT_TRUE(it);
    EXPECT_EQ(it->name, c.name);
    EXPECT_EQ(it->state, "queued");
    EXPECT_EQ(it->dir, "out");
    // Taking the job in each round leaves the queue empty for the next case. A refused case that
    // still queued something would show up as a wrong id here.
    TransferJob job = take_job();
    EXPECT_EQ(job.id, *r);
    EXPECT_EQ(it->files, job.entries.size());
    if (!c.rels.empty()) {
      EXPECT_EQ(rel_paths(job.entries), c.rels);
    }
  }
  // Ids differ in their counter even within one millisecond.
  auto a = queue_paths(t, s.state->event_sink, {at("a.txt")});
  auto b = queue_paths(t, s.state->event_sink, {at("a.txt")});
  EXPECT_NE(*a, *b);
  // The slot is still filled; the cleared flag alone makes queueing fail.
  alive->store(false);
  EXPECT_EQ(queue_paths(t, s.state->event_sink, {at("a.txt")}).error().message(), "not_connected");
}

TEST_F(SenderTest, SendsFilesInMebibytePieces) {
  link();
  write(at("d/big.bin"), 2'500'000, 'b');
  write(at("d/empty"), 0);
  auto id = queue_paths(t, s.state->event_sink, {at("d")});
  ASSERT_TRUE(id);
  EXPECT_EQ(sender_loop(t, s.state->event_sink, tx, take_job(), *alive), SendOutcome::Done);
  auto ps = drain();
  std::vector<std::pair<int, size_t>> shape;
  for (const auto& p : ps) shape.push_back({p.kind, p.payload.size()});
  // Header, three data pieces and end for big.bin, then header and end for the empty file.
  // Asserted before the indexing below.
  ASSERT_EQ(ps.size(), 7u);
  EXPECT_EQ(ps[0].kind, PacketKind::FILE_HEADER);
  // The file id is the batch id plus the file's index. size belongs to this file, while the batch_
  // fields total the whole job, here 2'500'000 + 0 bytes.
  EXPECT_EQ(payload_json(ps[0]), (json{{"id", *id + "-0"},
                                       {"batch", *id},
                                       {"path", "d/big.bin"},
                                       {"size", 2'500'000},
                                       {"batch_name", "d"},
                                       {"batch_files", 2},
                                       {"batch_bytes", 2'500'000}}));
  EXPECT_EQ(shape[1], (std::pair<int, size_t>{PacketKind::FILE_DATA, 1'048'576}));
  EXPECT_EQ(shape[2], (std::pair<int, size_t>{PacketKind::FILE_DATA, 1'048'576}));
  // The remainder: 2'500'000 - 2 * 1'048'576 = 402'848.
  EXPECT_EQ(shape[3], (std::pair<int, size_t>{PacketKind::FILE_DATA, 402'848}));
  EXPECT_EQ(ps[4].kind, PacketKind::FILE_END);
  EXPECT_EQ(payload_json(ps[4]), (json{{"id", *id + "-0"}}));
  EXPECT_EQ(ps[5].kind, PacketKind::FILE_HEADER);  // the empty file: no data at all
  EXPECT_EQ(payload_json(ps[5])["size"], 0);
  EXPECT_EQ(ps[6].kind, PacketKind::FILE_END);
  auto it = find_item(t, *id);
  EXPECT_EQ(it->state, "done");
  EXPECT_EQ(it->bytes_done, 2'500'000u);
  EXPECT_EQ(it->files_done, 2u);
  // A finished batch leaves no cancel flag behind in the map.
  EXPECT_EQ(t.cancel_flags.count(*id), 0u);
}

TEST_F(SenderTest, FilesThatChangeOrVanishAfterQueueing) {
  link();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string state, error;
    // Whether the last packet must be a BATCH_CANCEL, telling the phone that the batch ends early.
    bool cancel_sent;
  };
  const std::vector<Case> cases = {
      {"shrinks", [](const std::string& p) { fs::resize_file(p, 10); }, "failed", "shrinks changed while sending",
       true},
      {"grows", [](const std::string& p) { fs::resize_file(p, 500); }, "done", "", false},
      {"vanishes", [](const std::string& p) { fs::remove(p); }, "failed",
       "vanishes: No such file or directory (os error 2)", true},
      {"fifo",
       [](const std::string& p) {
         // mkfifo fails on an existing path, so the file goes first. A plain blocking open of a
         // FIFO without a writer would hang this test, as sender_loop runs on its thread.
         fs::remove(p);
         (void)::mkfifo(p.c_str(), 0600);
       },
       "failed", "fifo: not a regular file", true},
  };
  for (const auto& c : cases) {
    write(at(c.name), 100);
    auto id = queue_paths(t, s.state->event_sink, {at(c.name)});
    ASSERT_TRUE(id);
    // Has to come between queueing, which records a size of 100, and sending, which meets the
    // changed file.
    c.change(at(c.name));
    sender_loop(t, s.state->event_sink, tx, take_job(), *alive);
    auto it = find_item(t, *id);
    EXPECT_EQ(it->state, c.state) << c.name;
    EXPECT_EQ(it->error.value_or(""), c.error) << c.name;
    auto ps = drain();
    ASSERT_FALSE(ps.empty());
    // Compares two booleans, so an unwanted cancel fails as well as a missing one.
    EXPECT_EQ(ps.back().kind == PacketKind::BATCH_CANCEL, c.cancel_sent) << c.name;
    if (c.state == "done") {
      size_t data = 0;
      for (const auto& p : ps)
        if (p.kind == PacketKind::FILE_DATA) data += p.payload.size();
      EXPECT_EQ(data, 100u);  // only the recorded size
    }
  }
}

TEST_F(SenderTest, WalkedFileSwappedForLinkIsNotFollowed) {
  link();
  // Same length as dir/f, so a size check alone could not notice the swap.
  write(at("secret"), 5, 's');
  write(at("dir/f"), 5);
  auto id = queue_paths(t, s.state->event_sink, {at("dir")});
  ASSERT_TRUE(id);
  fs::remove(at("dir/f"));
  ASSERT_EQ(::symlink(at("secret").c_str(), at("dir/f").c_str()), 0);
  sender_loop(t, s.state->event_sink, tx, take_job(), *alive);
  EXPECT_EQ(find_item(t, *id)->state, "failed");
  for (const auto& p : drain()) EXPECT_NE(p.kind, PacketKind::FILE_DATA);
}

// The phone stops reading (its queue of one stays full) and the user cancels:
// the item shows it at once, and the BATCH_CANCEL still reaches the phone
// when it reads again after more than 2 s.
TEST_F(SenderTest, CancelReachesAPhoneThatPausesReading) {
  // With one slot and no reader, the header fills the queue and the sender waits at its next
  // packet.
  link(1);
  write(at("f"), 5'000'000);
  auto id = queue_paths(t, s.state->event_sink, {at("f")});
  ASSERT_TRUE(id);
  TransferJob job = take_job();
  // Needs its own thread because it blocks. job is declared before the future, whose destructor
  // waits for the task, so the captured reference stays valid.
  auto sending = std::async(std::launch::async, [&] { return sender_loop(t, s.state->event_sink, tx, job, *alive); });
  // Makes sure that sending has begun before the cancel, so the active case is tested and not the
  // queued one.
  ASSERT_TRUE(test::eventually([&] { return rx.len() == 1; }));
  cancel_item(t, s.state->event_sink, *id);
  EXPECT_TRUE(s.log->wait_item(*id, "cancelled", std::chrono::seconds(2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // A zero wait just polls: the loop is still running, holding on to the BATCH_CANCEL until there
  // is room.
  EXPECT_EQ(sending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::vector<Packet> got;
  // Packets from before the cancel may come first and are passed over. The timeout turns a lost
  // cancel into a failure instead of a hang.
  while (got.empty() || got.back().kind != PacketKind::BATCH_CANCEL) {
    auto p = rx.recv_timeout(std::chrono::seconds(5));
    ASSERT_TRUE(p) << "no BATCH_CANCEL";
    got.push_back(std::move(*p));
  }
  EXPECT_EQ(payload_json(got.back()), (json{{"batch", *id}}));
  EXPECT_EQ(sending.get(), SendOutcome::Finished);
}

// Nobody reads the single slot, so sender_loop can return only by noticing the cleared flag while
// it waits.
TEST_F(SenderTest, LinkLossLeavesTheItemActive) {
  link(1);
  write(at("f"), 3'000'000);
  auto id = queue_paths(t, s.state->event_sink, {at("f")});
  TransferJob job = take_job();
  std::thread dropper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    alive->store(false);
  });
  // EXPECT rather than ASSERT, because returning before the join would destroy a joinable thread
  // and terminate the program.
  EXPECT_EQ(sender_loop(t, s.state->event_sink, tx, job, *alive), SendOutcome::LinkLost);
  dropper.join();
  EXPECT_EQ(find_item(t, *id)->state, "active");
}

}  // namespace
}  // namespace tamsorin
