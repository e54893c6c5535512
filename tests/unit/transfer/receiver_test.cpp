#include "transfer/receiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/process.h"
#include "transfer/commit_group.h"
#include "transfer/part_file.h"
#include "transfer/transfer_state.h"
#include "transfer_testing.h"
#include "util/text.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using nlohmann::json;

// Every entry below `root` with its kind and content, to see that nothing
// there changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Links are asked about first, because `is_regular_file` follows them and would report the
    // target's content instead of the link.
    std::string v = e.is_symlink()        ? "link:" + fs::read_symlink(e.path()).string()
                    : e.is_regular_file() ? "file:" + slurp(e.path())
                                          : "dir";
    out[fs::relative(e.path(), root).string()] = v;
  }
  return out;
}

// The receive loop on one end of a socket pair; the test plays the phone on
// the other end and reads the loop's replies from its queue.
class ReceiverTest : public ::testing::Test {
 public:
  test::TempDir dir;
  fs::path root = fs::path(dir.path()) / "in";
  fs::path outside = fs::path(dir.path()) / "outside";
  test::StateWithLog s{root.string()};
  Transfers& t = s.state->transfers;
  int fds[2] = {-1, -1};
  std::optional<PacketWriter> phone;
  Receiver<Packet> replies;
  Sender<Packet> reply_tx;  // the same queue, for a link that cancel_item finds
  std::future<Status> loop;

  void SetUp() override {
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "original";
    start();
  }
  // The loop on a new socket pair, as on a new connection; its replies go to
  // a queue of `reply_cap` packets, of which `prefill` are taken already.
  void start(size_t reply_cap = 64, size_t prefill = 0) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    phone.emplace(fds[1]);
    auto [tx, rx] = make_channel<Packet>(reply_cap);
    for (size_t i = 0; i < prefill; ++i) ASSERT_EQ(tx.try_send(Packet{}), SendStatus::Ok);
    replies = std::move(rx);
    reply_tx = tx;
    loop = std::async(std::launch::async, [this, tx = std::move(tx), fd = fds[0]]() mutable {
      PacketReader reader(fd);
      return handle_incoming(*s.state, reader, std::move(tx), 7);
    });
  }
  void stop() {
    if (loop.valid()) {
      ::shutdown(fds[1], SHUT_RDWR);
      loop.wait();
      loop = {};
    }
    phone.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void TearDown() override { stop(); }

  void send(uint8_t kind, std::vector<uint8_t> payload = {}) {
    ASSERT_TRUE(phone->write_packet(Packet{kind, 0, 0, std::move(payload)}));
  }
  void send_json(uint8_t kind, const json& v) { ASSERT_TRUE(phone->write_packet(json_packet(kind, v))); }
  // `batch_bytes` is the size of this one file, also when `files` announces more, so a batch of
  // several files starts with a total that is too small.
  void header(const std::string& batch, const std::string& id, const std::string& path, uint64_t size,
              uint64_t files = 1, const std::string& name = "") {
    send_json(PacketKind::FILE_HEADER, json{{"id", id},
                                            {"batch", batch},
                                            {"path", path},
                                            {"size", size},
                                            {"batch_name", name},
                                            {"batch_files", files},
                                            {"batch_bytes", size}});
  }
  void data(const std::string& bytes) { send(PacketKind::FILE_DATA, {bytes.begin(), bytes.end()}); }
  void end(const std::string& id) { send_json(PacketKind::FILE_END, json{{"id", id}}); }
  void file(const std::string& batch, const std::string& id, const std::string& path, const std::string& bytes,
            uint64_t files = 1) {
    header(batch, id, path, bytes.size(), files);
    // An empty file is sent as a header and an end with no data packet between them.
    if (!bytes.empty()) data(bytes);
    end(id);
  }
  // Waits until everything sent so far was handled: PING is answered in order.
  void sync() {
    send(PacketKind::PING, {1, 2, 3});
    for (;;) {
      auto p = replies.recv_timeout(std::chrono::seconds(10));
      ASSERT_TRUE(p) << "no PONG";
      if (p->kind == PacketKind::PONG) return;
      // Other replies are kept across calls, so `cancels` covers the whole test up to the last
      // `sync`.
      others.push_back(std::move(*p));
    }
  }
  // Incoming batches are listed under "in-" plus the phone's batch id.
  std::optional<TransferItem> item(const std::string& batch) { return find_item(t, "in-" + batch); }
  // The batches the phone was told to stop, in order.
  std::vector<std::string> cancels() {
    std::vector<std::string> out;
    for (const auto& p : others)
      if (p.kind == PacketKind::BATCH_CANCEL) out.push_back(json::parse(p.payload.begin(), p.payload.end())["batch"]);
    return out;
  }
  // Every file below the receive folder with its bytes.
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> out;
    // The folder may not exist when nothing was stored, and the iterator would throw.
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
    return out;
  }
  std::vector<Packet> others;
};

// An empty text is a message, but JSON without a text, broken JSON and a packet of an unknown kind
// are passed over without ending the connection.
TEST_F(ReceiverTest, TextPingAndByeEndsCleanly) {
  send_json(PacketKind::TEXT, json{{"text", ""}});
  send_json(PacketKind::TEXT, json{{"text", "  hi  "}});
  send_json(PacketKind::TEXT, json{{"other", "x"}});
  send(PacketKind::TEXT, {'{', '{'});
  send(200, {9, 9});
  send(PacketKind::PING, {0, 0, 0, 0, 0, 0, 0, 42});
  // Taken directly from the queue, as the payload must be checked; the PONG also shows that the
  // packets before it were handled, so the history can be read.
  auto pong = replies.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, PacketKind::PONG);
  EXPECT_EQ(pong->payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 42}));
  // The newest entry comes first.
  ASSERT_EQ(t.history.size(), 2u);
  EXPECT_EQ(t.history[0].text, "  hi  ");
  EXPECT_EQ(t.history[1].text, "");
  EXPECT_EQ(t.history[0].dir, "in");
  send(PacketKind::BYE);
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // BYE ends the loop with success, in contrast to a connection that breaks off.
  EXPECT_TRUE(loop.get());
}

TEST_F(ReceiverTest, NestedFolderLandsWholeAndSecondBatchGetsNumber) {
  std::string big(3'000'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  header("b1", "f0", "photos/a.txt", 5, 2, "");
  data("hello");
  end("f0");
  header("b1", "f1", "photos/sub/deep/b.bin", big.size(), 2, "");
  data(big.substr(0, 1'048'576));
  // The rest is 1,951,424 bytes, larger than the piece before it: data packets need not be of
  // equal size.
  data(big.substr(1'048'576));
  end("f1");
  file("b2", "g0", "photos/a.txt", "again");
  sync();
  EXPECT_EQ(slurp(root / "photos/a.txt"), "hello");
  EXPECT_EQ(slurp(root / "photos/sub/deep/b.bin"), big);
  // The number goes to the top-level folder and not to the file in it, so a second batch isn't
  // mixed into the folder of the first.
  EXPECT_EQ(slurp(root / "photos (2)/a.txt"), "again");
  auto it = item("b1");
  EXPECT_EQ(it->state, "done");
  EXPECT_EQ(it->name, "photos");  // no batch name given: the top-level name
  EXPECT_EQ(it->path, (root / "photos").string());
  EXPECT_EQ(it->files_done, 2u);
  EXPECT_EQ(it->bytes_done, it->bytes);
  EXPECT_EQ(s.log->toasts(), (std::vector<std::string>{"Received photos", "Received photos (2)"}));
  for (auto& e : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(e.path().string().ends_with(".tamsorin-part")) << e.path();
  EXPECT_EQ(t.cancel_flags.count("in-b1"), 0u);  // released once the batch is stored
}

// What the phone sends against what it announced: only an exact count is
// stored; a short one fails at FILE_END, and a single byte past the
// announced size is never written: the batch fails at once and the phone is
// told, FILE_END or not.
TEST_F(ReceiverTest, ByteCountMustMatchTheAnnouncedSize) {
  struct Case {
    const char* batch;
    uint64_t announced;
    std::vector<std::string> packets;
    bool ends;
    const char* state;
    std::string error;
  };
  const std::string mib(1 << 20, 'm');
  const std::vector<Case> cases = {
      {"exact", 5, {"12", "345"}, true, "done", ""},
      {"short", 5, {"1234"}, true, "failed", "incomplete file short-f"},
      {"long", 5, {"123456"}, true, "failed", "file long-f brought more than the 5 bytes it announced"},
      {"later", 5, {"123", "456"}, true, "failed", "file later-f brought more than the 5 bytes it announced"},
      {"flood", 10, {mib, mib, mib, mib}, false, "failed", "file flood-f brought more than the 10 bytes it announced"},
  };
  for (const auto& c : cases) {
    header(c.batch, std::string(c.batch) + "-f", std::string(c.batch) + ".txt", c.announced);
    for (const auto& p : c.packets) data(p);
    if (c.ends) end(std::string(c.batch) + "-f");
    sync();
    auto it = item(c.batch);
    ASSERT_TRUE(it) << c.batch;
    EXPECT_EQ(it->state, c.state) << c.batch;
    EXPECT_EQ(it->error.value_or(""), c.error) << c.batch;
    EXPECT_LE(it->bytes_done, it->bytes) << c.batch;  // progress never past all of it
  }
  EXPECT_EQ(cancels(), (std::vector<std::string>{"long", "later", "flood"}));
  // Nothing of the refused files is left, part files included.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"exact.txt"}));
  // The later files of a refused batch are refused too.
  file("flood", "flood-g", "more.txt", "x");
  sync();
  EXPECT_FALSE(fs::exists(root / "more.txt"));
}

TEST_F(ReceiverTest, HostileNamesStayInsideTheReceiveFolder) {
  fs::create_directories(root);
  // A link planted where the part file of "planted.txt" would go.
  fs::create_symlink(outside / "keep.txt", root / "planted.txt.tamsorin-part");
  // Taken after the link was planted. Writing through that link would change "keep.txt" and show
  // up in the comparison.
  const auto before = snapshot(outside);
  const std::vector<std::string> paths = {"../../x",
                                          "/etc/passwd",
                                          "C:\\Windows\\x",
                                          "a/../../b",
                                          std::string("nul\0/ctl\x01\x1f\x7f", 12),
                                          "CON",
                                          "..\\..\\outside\\keep.txt",
                                          "planted.txt",
                                          std::string(300, 'n'),
                                          "./../.",
                                          "\xc2\x85/../x:y*z?"};
  int i = 0;
  for (const auto& p : paths) {
    // The batches are h0 to h10 in the order of the list, so the name of 300 characters is h8.
    const std::string b = std::string("h").append(std::to_string(i++));
    header(b, b, p, 3);
    data("abc");
    end(b);
  }
  sync();
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(fs::read_symlink(root / "planted.txt.tamsorin-part"), outside / "keep.txt");
  // The closing slash matters: without it a sibling folder whose name merely begins with that of
  // the receive folder would pass.
  const std::string prefix = fs::weakly_canonical(root).string() + "/";
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) continue;  // the planted one, checked above
    EXPECT_TRUE(fs::weakly_canonical(e.path()).string().starts_with(prefix)) << e.path();
    if (e.is_regular_file() && !e.is_symlink()) {
      ++files;
      EXPECT_EQ(slurp(e.path()), "abc") << e.path();
    }
  }
  // 11 paths give 10 files. That includes "./../.", which has no usable part and is still stored
  // under some name.
  EXPECT_EQ(files, paths.size() - 1);  // all but the name that is too long
  EXPECT_TRUE(fs::exists(root / "x"));
  EXPECT_TRUE(fs::exists(root / "etc/passwd"));
  EXPECT_TRUE(fs::exists(root / "C_/Windows/x"));
  EXPECT_TRUE(fs::exists(root / "_CON"));
  // "planted.txt" itself was free, but its part file's name was not, so the whole name counts as
  // taken.
  EXPECT_TRUE(fs::exists(root / "planted (2).txt"));
  // The name the file system refuses: the batch fails and the phone hears why.
  auto too_long = item("h8");
  EXPECT_EQ(too_long->state, "failed");
  EXPECT_EQ(too_long->error, "File name too long (os error 36)");
  ASSERT_FALSE(others.empty());
  EXPECT_EQ(others[0].kind, PacketKind::BATCH_CANCEL);
  EXPECT_EQ(std::string(others[0].payload.begin(), others[0].payload.end()),
            R"({"batch":"h8","reason":"write_failed"})");
}

// The second file is numbered instead of replacing the first, although both belong to the same
// batch.
TEST_F(ReceiverTest, SameNameTwiceInOneBatchKeepsBoth) {
  file("b", "f0", "a.txt", "one", 2);
  file("b", "f1", "a.txt", "two", 2);
  sync();
  EXPECT_EQ(slurp(root / "a.txt"), "one");
  EXPECT_EQ(slurp(root / "a (2).txt"), "two");
  EXPECT_EQ(item("b")->state, "done");
}

TEST_F(ReceiverTest, FinalRenameNeverReplacesAFileThatAppeared) {
  header("b", "f", "r.txt", 3);
  data("new");
  // By now "r.txt" has been chosen while it was free. The file written next appears between that
  // choice and the final rename.
  sync();
  std::ofstream(root / "r.txt") << "someone else's";
  end("f");
  sync();
  EXPECT_EQ(slurp(root / "r.txt"), "someone else's");
  EXPECT_EQ(slurp(root / "r (2).txt"), "new");
  EXPECT_EQ(item("b")->state, "done");
  // The item must show the name the file really got and not the one planned at the header.
  EXPECT_EQ(item("b")->path, (root / "r (2).txt").string());
}

// A cancel by the user holds for the batch: data still on its way and further headers with the
// same id store nothing.
TEST_F(ReceiverTest, UserCancelStopsTheFileAndTheRestOfTheBatch) {
  header("b", "f0", "c/x.bin", 6, 3);
  data("abc");
  sync();
  cancel_item(t, s.state->event_sink, "in-b");
  data("def");
  end("f0");
  file("b", "f1", "c/empty", "", 3);  // a file of 0 bytes cannot complete the batch either
  file("b", "f2", "c/y", "y", 3);
  sync();
  EXPECT_EQ(item("b")->state, "cancelled");
  EXPECT_EQ(item("b")->files_done, 0u);
  // The folder was made for the first file and stays; the part file in it is gone.
  EXPECT_TRUE(fs::is_empty(root / "c"));
  EXPECT_TRUE(s.log->toasts().empty());
}

// Unlike a cancel by the user, one from the phone does not bar the batch: a later header with the
// same id makes it active again.
TEST_F(ReceiverTest, PhoneCancelDeletesPartAndALaterHeaderResumes) {
  header("b", "f0", "p.bin", 10, 2);
  data("abc");
  sync();
  EXPECT_TRUE(fs::exists(root / "p.bin.tamsorin-part"));
  send_json(PacketKind::BATCH_CANCEL, json{{"batch", "b"}});
  sync();
  EXPECT_FALSE(fs::exists(root / "p.bin.tamsorin-part"));
  EXPECT_EQ(item("b")->state, "cancelled");
  file("b", "f1", "q.bin", "q", 2);
  sync();
  // Active and not done, as one of the two announced files has arrived.
  EXPECT_EQ(item("b")->state, "active");
  EXPECT_EQ(slurp(root / "q.bin"), "q");
}

// A flag for an outgoing batch is keyed by the batch's own id, without the "in-" of incoming ones.
// The receive loop only sets the flag for the sending side to see.
TEST_F(ReceiverTest, PhoneCancelOfAnOutgoingBatchSetsItsFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(t.cancel_mu);  // the loop already runs
    t.cancel_flags["out-1-0"] = flag;
  }
  send_json(PacketKind::BATCH_CANCEL, json{{"batch", "out-1-0"}});
  sync();
  EXPECT_TRUE(flag->load());
}

// A file of another batch while one is open: the open one is lost, and
// both the phone and the page hear of it. A header that is no JSON at all
// still opens a file (of the batch without a name).
TEST_F(ReceiverTest, HeaderOfAnotherBatchFailsTheOpenFileAloud) {
  header("b", "f0", "first.txt", 10);
  data("part");
  send(PacketKind::FILE_HEADER, {'x'});
  send(PacketKind::FILE_END);
  sync();
  EXPECT_FALSE(fs::exists(root / "first.txt.tamsorin-part"));
  EXPECT_EQ(item("b")->state, "failed");
  EXPECT_EQ(item("b")->error, "file f0 was left unfinished: a file of another batch began");
  EXPECT_EQ(cancels(), (std::vector<std::string>{"b"}));
  auto bare = find_item(t, "in-");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->state, "done");
  EXPECT_TRUE(bare->name.starts_with("file-"));
}

TEST_F(ReceiverTest, ReadFailureDeletesThePartFile) {
  header("b", "f0", "cut.bin", 100);
  data("abc");
  sync();
  ::shutdown(fds[1], SHUT_RDWR);
  // The result is ready only after the loop has returned, so the cleanup of the part file can be
  // checked without a further wait.
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The connection ended in the middle of a file without BYE, so the loop returns an error.
  EXPECT_FALSE(loop.get());
  EXPECT_FALSE(fs::exists(root / "cut.bin.tamsorin-part"));
  EXPECT_FALSE(fs::exists(root / "cut.bin"));
}

}  // namespace

namespace more {

using tamsorin::ReceiverTest;
using Json = nlohmann::json;

// Each way an incoming batch can end: every file the phone sent is either
// stored byte for byte, or the phone hears BATCH_CANCEL for its batch and the
// item shows the batch as failed or cancelled (or is gone, cleared by the
// user). Nothing is lost in silence.
struct BatchEnd {
  const char* name;
  // Plays the phone, and where needed the user, on the fixture; the test adds the final `sync`.
  std::function<void(ReceiverTest&)> play;
  // The complete content of the receive folder, so a file left over fails the case just as a
  // missing one does.
  std::map<std::string, std::string> stored;
  std::vector<std::string> told;  // batches the phone must hear BATCH_CANCEL for
};

// Found by the test framework through the parameter's type; without it a failing case would be
// printed as raw bytes.
void PrintTo(const BatchEnd& c, std::ostream* os) { *os << c.name; }

class BatchEnds : public ReceiverTest, public ::testing::WithParamInterface<BatchEnd> {};

// Leaves out `batch_files`, `batch_name` and `batch_bytes`, which the fixture's `header` sends
// each time.
void header_without_count(ReceiverTest& r, const std::string& batch, const std::string& id, const std::string& path,
                          const std::string& bytes) {
  r.send_json(PacketKind::FILE_HEADER, Json{{"id", id}, {"batch", batch}, {"path", path}, {"size", bytes.size()}});
  r.data(bytes);
  r.end(id);
}

TEST_P(BatchEnds, EveryFileIsStoredOrThePhoneIsTold) {
  GetParam().play(*this);
  sync();
  EXPECT_EQ(stored(), GetParam().stored);
  EXPECT_EQ(cancels(), GetParam().told);
  for (const auto& b : GetParam().told) {
    if (auto it = item(b)) {
      EXPECT_TRUE(it->state == "failed" || it->state == "cancelled") << it->state;
    }
  }
  // Each notice names something that was stored; nothing stored, no notice.
  const auto toasts = s.log->toasts();
  EXPECT_LE(toasts.size(), GetParam().stored.size());
  for (const auto& toast : toasts) {
    ASSERT_EQ(toast.rfind("Received ", 0), 0u) << toast;
    const std::string name = toast.substr(9);
    bool stored = false;
    for (const auto& f : GetParam().stored) stored = stored || (!name.empty() && f.first.substr(0, f.first.find('/')) == name);
    EXPECT_TRUE(stored) << toast;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, BatchEnds,
    ::testing::Values(
        BatchEnd{"NoBatchFilesMeansOneFileEachTime",
                 [](ReceiverTest& r) {
                   // A missing count reads as 1, so each file completes the batch and the next
                   // header with the same id opens it again.
                   header_without_count(r, "m", "m0", "one.txt", "1");
                   header_without_count(r, "m", "m1", "two.txt", "22");
                   header_without_count(r, "m", "m2", "three.txt", "333");
                 },
                 {{"one.txt", "1"}, {"two.txt", "22"}, {"three.txt", "333"}},
                 {}},
        BatchEnd{"TooFewAnnouncedKeepsOneFolder",
                 [](ReceiverTest& r) {
                   // One file is announced but three come. Later files must go on in the folder
                   // "k" and not start a "k (2)", although the batch was complete after the first.
                   r.file("k", "k0", "k/a1", "first", 1);
                   r.file("k", "k1", "k/a2", "second", 1);
                   r.file("k", "k2", "k/sub/a3", "third", 1);
                 },
                 {{"k/a1", "first"}, {"k/a2", "second"}, {"k/sub/a3", "third"}},
                 {}},
        BatchEnd{"ReusedBatchId",
                 [](ReceiverTest& r) {
                   r.file("r", "r0", "d.txt", "1");
                   // Makes sure that the first batch is finished before its id is used again.
                   r.sync();
                   r.file("r", "r1", "e.txt", "2");
                 },
                 {{"d.txt", "1"}, {"e.txt", "2"}},
                 {}},
        BatchEnd{"ReusedBatchIdAfterReconnecting",
                 [](ReceiverTest& r) {
                   r.file("r", "r0", "d.txt", "1");
                   r.sync();
                   // A new loop serves the new connection. The file sent again is stored next to
                   // the first as "d (2).txt" and replaces nothing.
                   r.stop();
                   r.start();
                   r.file("r", "r0", "d.txt", "again");
                 },
                 {{"d.txt", "1"}, {"d (2).txt", "again"}},
                 {}},
        BatchEnd{"UserCancelThenClear",
                 [](ReceiverTest& r) {
                   r.header("c", "c0", "Kdir/x.bin", 6, 2);
                   r.data("abc");
                   r.sync();
                   cancel_item(r.t, r.s.state->event_sink, "in-c");
                   // Clearing removes the cancelled item while the phone is still sending, so the
                   // cancel has to hold without it. The phone is told twice, as two files of the
                   // batch are turned away.
                   clear_finished(r.t);
                   r.data("def");
                   r.end("c0");
                   r.file("c", "c1", "Kdir/y.bin", "y", 2);
                 },
                 {},
                 {"c", "c"}},
        BatchEnd{"WriteFailureRefusesTheRest",
                 [](ReceiverTest& r) {
                   // 256 bytes is one more than a file name may have. The second file has a good
                   // name but is refused too, since the batch can no longer be complete.
                   r.file("w", "w0", std::string(256, 'n'), "x", 2);
                   r.file("w", "w1", "fine.txt", "y", 2);
                 },
                 {},
                 {"w", "w"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each header announces one file, yet the item must end at 2 of 2 and not 2 of 1. Each completion
// gives its own toast.
TEST_F(ReceiverTest, FinishedBatchThatGoesOnCountsItsNewFiles) {
  file("b", "f0", "d.txt", "1");
  sync();
  ASSERT_EQ(item("b")->state, "done");
  file("b", "f1", "e.txt", "22");
  sync();
  auto it = item("b");
  EXPECT_EQ(it->state, "done");
  EXPECT_EQ(it->files_done, 2u);
  EXPECT_EQ(it->files, 2u);
  EXPECT_EQ(s.log->toasts().size(), 2u);
}

TEST_F(ReceiverTest, UserCancelReachesAPhoneThatPausesReading) {
  stop();
  start(1, 1);  // the phone is not reading: its queue is full
  header("p", "p0", "pause.bin", 6, 1);
  data("abc");
  ASSERT_TRUE(test::eventually([&] { return item("p") && item("p")->bytes_done == 3; }));
  cancel_item(t, s.state->event_sink, "in-p");
  data("def");
  end("p0");
  // The cancel is known at once; the phone reads again, and the receiver
  // offers the refusal into its full queue behind the packet that filled it.
  auto first = replies.recv_timeout(std::chrono::seconds(5));  // the packet that filled the queue
  ASSERT_TRUE(first);
  auto told = replies.recv_timeout(std::chrono::seconds(5));
  ASSERT_TRUE(told);
  EXPECT_EQ(told->kind, PacketKind::BATCH_CANCEL);
  EXPECT_EQ(std::string(told->payload.begin(), told->payload.end()), R"({"batch":"p"})");
  sync();
  EXPECT_EQ(item("p")->state, "cancelled");
  EXPECT_TRUE(stored().empty());
}

// Names of exactly 255 bytes, the usual limit of a file system. It counts bytes and not
// characters: 85 × 3 = 255. The part file, whose name is longer by a suffix, must not make them
// fail.
TEST_F(ReceiverTest, LongestNamesAreReceivable) {
  const std::string ascii = std::string(251, 'a') + ".txt";  // 255 bytes
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xe5\xad\x97";  // 85 characters of 3 bytes
  file("n1", "a", ascii, "ascii");
  file("n2", "c", "sub/" + cjk, "cjk");
  file("n3", "s", ascii, "second");
  sync();
  EXPECT_EQ(slurp(root / ascii), "ascii");
  EXPECT_EQ(slurp(root / "sub" / cjk), "cjk");
  // The taken name's variant gives up the end of its stem for the number.
  EXPECT_EQ(slurp(root / (std::string(247, 'a') + " (2).txt")), "second");
  for (const char* b : {"n1", "n2", "n3"}) EXPECT_EQ(item(b)->state, "done") << b << ": " << item(b)->error.value_or("");
  EXPECT_TRUE(cancels().empty());
}

TEST(PartFileName, ShortNamesKeepTheirOwnNameAndLongOnesFitAndDiffer) {
  EXPECT_EQ(part_name_for("a.txt"), "a.txt.tamsorin-part");
  // The suffix has 14 bytes, and 241 + 14 = 255 is the longest name that still keeps its own text.
  const std::string fits = std::string(241, 'x');
  EXPECT_EQ(part_name_for(fits), fits + ".tamsorin-part");
  // 251 + 14 bytes is too long, so the name is shortened. The two differ in their last letter
  // only, so simply cutting them would give both the same part file.
  const std::string a = std::string(250, 'x') + "a", b = std::string(250, 'x') + "b";
  EXPECT_LE(part_name_for(a).size(), 255u);
  EXPECT_NE(part_name_for(a), part_name_for(b));
  EXPECT_TRUE(part_name_for(a).ends_with(".tamsorin-part"));
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xe5\xad\x97";
  // Shortening must not cut through a character of 3 bytes.
  EXPECT_TRUE(valid_utf8(part_name_for(cjk)));
}

TEST_F(ReceiverTest, PathsTooDeepOrTooLongAreRefused) {
  std::string deep_ok, too_deep, too_long;
  for (int i = 0; i < 127; ++i) deep_ok += "d/";
  deep_ok += "f";  // 128 parts
  // One folder more: 129 parts.
  too_deep = "d/" + deep_ok;
  // 17 × 241 + 1 = 4098 bytes in just 18 parts, so this path breaks only the limit on length.
  for (int i = 0; i < 17; ++i) too_long += std::string(240, 'l') + "/";
  too_long += "f";
  file("ok", "o", deep_ok, "deep");
  file("deep", "d", too_deep, "x");
  file("long", "l", too_long, "x");
  sync();
  EXPECT_EQ(slurp(root / deep_ok), "deep");
  for (const char* b : {"deep", "long"}) {
    EXPECT_EQ(item(b)->state, "failed") << b;
    EXPECT_EQ(item(b)->error, "path too deep (over 128 folders or 4096 bytes)");
  }
  EXPECT_EQ(cancels(), (std::vector<std::string>{"deep", "long"}));
  // The path is refused before its first folder is made, so no empty folders are left.
  EXPECT_FALSE(fs::exists(root / std::string(240, 'l')));
}

TEST_F(ReceiverTest, FolderThatCannotBeMadeSaysWhyWithItsCode) {
  stop();
  fs::create_directories(dir.path());
  // A plain file stands where a parent folder of the receive folder is expected, so creating the
  // folder fails with "not a directory".
  std::ofstream(fs::path(dir.path()) / "plain") << "a file";
  s.state->settings.lock()->receive_dir = (fs::path(dir.path()) / "plain" / "in").string();
  start();
  file("b", "f", "x.txt", "x");
  sync();
  EXPECT_EQ(item("b")->error, "Not a directory (os error 20)");
  EXPECT_EQ(cancels(), (std::vector<std::string>{"b"}));
}

TEST_F(ReceiverTest, BatchIdsAndOpenBatchesAreBounded) {
  // An id of 256 bytes is taken, one of 257 is refused.
  file(std::string(256, 'i'), "f", "ok.txt", "ok");
  file(std::string(257, 'j'), "g", "no.txt", "no");
  sync();
  EXPECT_EQ(item(std::string(256, 'i'))->state, "done");
  // 64 open batches (each waits for a second file); the 65th is refused.
  for (int i = 0; i < 64; ++i) {
    const std::string n = std::to_string(i);
    // Each batch announces 2 files and gets one, so it stays open. The batch with the long id is
    // finished and takes none of the 64 places.
    file(std::string("open").append(n), "o", std::string("o").append(n), "o", 2);
  }
  file("extra", "e", "extra.txt", "e");
  sync();
  EXPECT_FALSE(fs::exists(root / "no.txt"));
  EXPECT_FALSE(fs::exists(root / "extra.txt"));
  // The refused batch with the long id is reported back under its full id, so the phone can tell
  // which one is meant.
  EXPECT_EQ(cancels(), (std::vector<std::string>{std::string(257, 'j'), "extra"}));
  EXPECT_EQ(item("extra")->state, "failed");
  EXPECT_EQ(item("extra")->error, "too many batches at once (over 64)");
  // A batch that finishes makes room again.
  file("open63", "o2", "o63-second", "o", 2);
  // The file before this one completes "open63" and frees its place. The refusal does not stick to
  // the id: "extra" is accepted when it is sent again.
  file("extra", "e", "extra.txt", "e");
  sync();
  EXPECT_EQ(slurp(root / "extra.txt"), "e");
  EXPECT_EQ(item("extra")->state, "done");
}

// The second "a.txt" starts from the name the phone sent and becomes "a (3).txt"; numbering the
// first one's result would give "a (2) (2).txt".
TEST_F(ReceiverTest, SecondSameNameInABatchIsNumberedFromTheGivenName) {
  fs::create_directories(root);
  std::ofstream(root / "a.txt") << "there before";
  file("b", "f0", "a.txt", "one", 2);
  file("b", "f1", "a.txt", "two", 2);
  sync();
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{
                          {"a.txt", "there before"}, {"a (2).txt", "one"}, {"a (3).txt", "two"}}));
}

// A tmpfs of 2 MiB: the first two blocks of the file fill it, and the last
// write, at FILE_END, finds the disk full.
TEST_F(ReceiverTest, FullDiskAtTheLastWriteIsReportedAndToldToThePhone) {
  stop();
  const fs::path small = fs::path(dir.path()) / "small";
  fs::create_directories(small);
  // Mounting needs rights that a normal test run may lack, so the test is skipped then and not
  // failed.
  if (::mount("tamsorin-test", small.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Unmounts on each way out of the test, a failed ASSERT included, and before the fixture removes
  // the temporary folder. Detaching works even while the loop still has a file open there.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  s.state->settings.lock()->receive_dir = small.string();
  start();
  const std::string bytes = test::pattern((2 << 20) + 100'000, 9);
  header("full", "f", "big.bin", bytes.size());
  // Two pieces of 1 MiB and one of 100,000 bytes.
  for (size_t off = 0; off < bytes.size(); off += 1 << 20) data(bytes.substr(off, 1 << 20));
  end("f");
  sync();
  EXPECT_EQ(item("full")->state, "failed");
  EXPECT_EQ(item("full")->error, "No space left on device (os error 28)");
  EXPECT_EQ(cancels(), (std::vector<std::string>{"full"}));
  EXPECT_TRUE(fs::is_empty(small));
  // Ends the loop before `unmount` is destroyed on leaving the test, so nothing is using the small
  // disk by then.
  stop();
}

// A file shown as received has reached the disk: on a file system that
// allocates lazily, its extents are no longer waiting for allocation.
TEST_F(ReceiverTest, FileShownAsReceivedIsOnTheDisk) {
  file("sync", "f", "durable.bin", test::pattern(1 << 20, 4));
  sync();
  ASSERT_EQ(item("sync")->state, "done");
  int fd = ::open((root / "durable.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The kernel expects the header with the extent records right behind it in one block. Zeroed, it
  // asks from the start of the file and sets no flags; the flag that syncs the file first would
  // hide exactly what is tested.
  alignas(fiemap) char buf[sizeof(fiemap) + 32 * sizeof(fiemap_extent)] = {};
  auto* fm = reinterpret_cast<fiemap*>(buf);
  fm->fm_length = FIEMAP_MAX_OFFSET;
  fm->fm_extent_count = 32;
  const int rc = ::ioctl(fd, FS_IOC_FIEMAP, fm);
  // Saved at once, as `close` may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) GTEST_SKIP() << "no extent map here: " << std::strerror(err);
  // Without this, an empty map would pass the loop below unchecked.
  ASSERT_GT(fm->fm_mapped_extents, 0u);
  for (unsigned i = 0; i < fm->fm_mapped_extents; ++i)
    EXPECT_FALSE(fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_DELALLOC) << "extent " << i << " not written yet";
}

// The bound on a received path's length as its text says: up to 4,096 bytes
// joined with separators are taken, one more is refused; up to 128 parts.
TEST_F(ReceiverTest, PathBoundIsWhatItsTextSays) {
  auto path_of = [](size_t parts, size_t each, size_t last) {
    std::string p;
    for (size_t i = 0; i + 1 < parts; ++i) p += std::string(each, 'p') + "/";
    return p + std::string(last, 'q');
  };
  struct Case {
    const char* batch;
    std::string path;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"len4096", path_of(17, 240, 240), true},
      {"len4097", path_of(17, 240, 241), false},
      {"parts128", path_of(128, 1, 1), true},
      {"parts129", path_of(129, 1, 1), false},
  };
  std::vector<std::string> refused;
  for (const auto& c : cases) {
    file(c.batch, "f", c.path, "x");
    if (!c.taken) refused.push_back(c.batch);
  }
  sync();
  for (const auto& c : cases) {
    auto it = item(c.batch);
    ASSERT_TRUE(it) << c.batch;
    EXPECT_EQ(it->state, c.taken ? "done" : "failed") << c.batch << ": " << it->error.value_or("");
    if (!c.taken) {
      EXPECT_EQ(it->error, "path too deep (over 128 folders or 4096 bytes)");
    }
  }
  EXPECT_EQ(cancels(), refused);
}

// A batch the phone cancels no longer holds one of the 64 places; when the
// phone goes on with it, its files land beside the earlier ones.
TEST_F(ReceiverTest, PhoneCancelFreesTheBatchPlace) {
  for (int i = 0; i < 64; ++i) {
    const std::string n = std::to_string(i);
    file(std::string("open").append(n), "o", std::string("dir").append(n) + "/a", "o", 2);
  }
  send_json(PacketKind::BATCH_CANCEL, Json{{"batch", "open5"}});
  file("new", "n", "new.txt", "n");
  sync();
  EXPECT_EQ(item("new")->state, "done") << item("new")->error.value_or("");
  EXPECT_EQ(slurp(root / "new.txt"), "n");
  file("open5", "o2", "dir5/b", "b", 2);
  sync();
  EXPECT_EQ(slurp(root / "dir5/b"), "b");
  EXPECT_FALSE(fs::exists(root / "dir5 (2)"));
}

// A file is reported stored soon after its FILE_END even when the phone
// sends nothing more.
TEST_F(ReceiverTest, LastFileIsReportedWithoutAnotherPacket) {
  file("quiet", "f", "sub/quiet.txt", "q");
  EXPECT_TRUE(s.log->wait_item("in-quiet", "done"));
  EXPECT_EQ(slurp(root / "sub/quiet.txt"), "q");
}

// Many files in a row, without a pause: each is stored once, under its own
// name, with its own bytes, and the batch is done once.
TEST_F(ReceiverTest, ManyFilesInARowAreAllStored) {
  constexpr int kFiles = 600;  // more than one group holds
  std::map<std::string, std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "many/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    const std::string bytes = test::pattern(100 + i, i);
    file("many", std::to_string(i), rel, bytes, kFiles);
    expected[rel] = bytes;
  }
  ASSERT_TRUE(s.log->wait_item("in-many", "done", std::chrono::seconds(60)));
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(item("many")->files_done, static_cast<uint64_t>(kFiles));
  EXPECT_EQ(s.log->toasts(), (std::vector<std::string>{"Received many"}));
}

// A fault inside the receive loop (here: the page's event sink throws once,
// when the first file of a batch is reported) ends the loop with an error
// instead of the program: the stored file stays, the open one goes, and the
// phone hears that its batch stops.
TEST_F(ReceiverTest, FaultInTheReceiveLoopEndsItWithAnError) {
  stop();  // the sink is changed while no loop reads it
  std::atomic<bool> thrown{false};
  s.state->event_sink = [&, log = s.log](UiEvent e) {
    if (auto* tr = std::get_if<UiEvent::Transfer>(&e.event))
      if (tr->value["kind"] == "item" && tr->value["item"]["files_done"] == 1 && !thrown.exchange(true))
        throw std::runtime_error("injected");
    log->push(std::move(e));
  };
  start();
  file("k", "k0", "k/a.txt", "a", 2);
  header("k", "k1", "k/b.bin", 10, 2);
  data("abc");
  send(PacketKind::PING, {1});  // the first file is reported here
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status st = loop.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "receiving stopped: injected");
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"k/a.txt", "a"}}));
  while (auto p = replies.try_recv()) others.push_back(std::move(*p));
  EXPECT_EQ(cancels(), (std::vector<std::string>{"k"}));
}

// A batch total announced smaller than its files: progress stops at all of
// it and never shows more.
TEST_F(ReceiverTest, ProgressNeverPassesTheBatchTotal) {
  send_json(PacketKind::FILE_HEADER,
            Json{{"id", "f"}, {"batch", "p"}, {"path", "p.txt"}, {"size", 6}, {"batch_bytes", 2}, {"batch_files", 2}});
  data("abc");
  data("def");
  sync();
  EXPECT_EQ(item("p")->bytes_done, 2u);
  for (const auto& e : s.log->transfers())
    if (e["kind"] == "item") {
      EXPECT_LE(e["item"]["bytes_done"], e["item"]["bytes"]);
    }
}

// The phone cancels right after a batch's last file arrived, while that file
// may still wait for its flush: the file is kept (it is whole), and the page
// is told "Received" only when the item says done.
TEST_F(ReceiverTest, ReceivedIsToldOnlyForADoneBatch) {
  for (int round = 0; round < 5; ++round) {
    const std::string b = "late" + std::to_string(round);
    file(b, "f", b + ".txt", "x");
    send_json(PacketKind::BATCH_CANCEL, Json{{"batch", b}});
    sync();
    EXPECT_EQ(slurp(root / (b + ".txt")), "x");
    const auto toasts = s.log->toasts();
    const bool told = std::find(toasts.begin(), toasts.end(), "Received " + b + ".txt") != toasts.end();
    EXPECT_EQ(told, item(b)->state == "done") << b << " is " << item(b)->state;
  }
}

// The data flush of the receive loop's groups, held until the test lets it
// go: the time between a file's FILE_END and its being stored, kept open.
struct HeldFlush {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool entered = false;
  static inline bool released = false;
  static Status data(int fd, bool whole) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [] { return released; });
    return CommitGroup::flush_data(fd, whole);
  }
  HeldFlush() {
    entered = released = false;
    CommitGroup::set_default_disk({&HeldFlush::data, &CommitGroup::flush_folder});
  }
  ~HeldFlush() {
    release();
    CommitGroup::set_default_disk({&CommitGroup::flush_data, &CommitGroup::flush_folder});
  }
  bool wait_entered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [] { return entered; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

// The list keeps the 60 newest items, whatever their state. A batch whose
// item it dropped while a file of it was being flushed still holds its place
// among the 64 open ones until all of its files are in, and its item comes
// back with the files it had when the phone goes on with it: a cancel from
// the page while its last file is flushed comes too late, as for any batch.
TEST_F(ReceiverTest, ABatchWhoseItemLeftTheListIsThroughOnlyWithAllItsFiles) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lk(t.link_mu);
    t.link_slot = TransferLink{reply_tx, Socket(), alive};
  }
  std::optional<HeldFlush> hold;
  hold.emplace();
  file("early", "e1", "early/a", "a", 2);
  ASSERT_TRUE(hold->wait_entered());
  for (int i = 0; i < 63; ++i) {
    const std::string n = std::to_string(i);
    file(std::string("open").append(n), "o", std::string("o").append(n), "o", 2);
  }
  ASSERT_TRUE(test::eventually([&] { return item("open62").has_value(); }));
  EXPECT_FALSE(item("early"));
  hold.reset();
  sync();
  file("extra", "x", "extra.txt", "x");
  sync();
  EXPECT_EQ(item("extra")->error, "too many batches at once (over 64)");
  EXPECT_FALSE(fs::exists(root / "extra.txt"));
  hold.emplace();
  file("early", "e2", "early/b", "b", 2);
  ASSERT_TRUE(hold->wait_entered());
  cancel_item(t, s.state->event_sink, "in-early");
  hold.reset();
  sync();
  EXPECT_EQ(slurp(root / "early/a"), "a");
  EXPECT_EQ(slurp(root / "early/b"), "b");
  EXPECT_FALSE(fs::exists(root / "early (2)"));
  ASSERT_TRUE(item("early"));
  EXPECT_EQ(item("early")->state, "done");
  EXPECT_EQ(item("early")->files_done, 2u);
  EXPECT_EQ(s.log->toasts(), (std::vector<std::string>{"Received early"}));
  EXPECT_EQ(cancels(), (std::vector<std::string>{"extra"}));
  std::lock_guard lk(t.link_mu);
  t.link_slot.reset();
}

// Packets as the phone frames them, to be sent in one write.
void frame(std::string& out, uint8_t kind, const std::string& payload) {
  out += static_cast<char>(kind);
  out += '\0';
  for (int i = 3; i >= 0; --i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  out += std::string(8, '\0');
  out += payload;
}

// A cancel against a batch whose last file arrives, from the page or from
// the phone: before that file's FILE_END, while its flush is held open, in
// the same write as its last bytes, and once it is stored. Each ends in one
// story that the disk, the item, the toasts and the phone share: what
// arrived whole is stored and a batch with nothing left open is "done" with
// its toast and no BATCH_CANCEL; otherwise the item is "cancelled", nothing
// is told received, and the phone hears the cancel when the PC made it.
TEST_F(ReceiverTest, ACancelEndsOnlyWhatHasNotArrivedWhole) {
  enum class When { BeforeEnd, DuringFlush, SameWrite, AfterStored };
  struct Case {
    const char* batch;
    bool from_pc;
    When when;
    uint64_t files;  // in the batch; only the first is sent
    bool stored;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"pc-before-end", true, When::BeforeEnd, 1, false, "cancelled"},
      {"pc-during-flush", true, When::DuringFlush, 1, true, "done"},
      {"pc-after-stored", true, When::AfterStored, 1, true, "done"},
      {"pc-one-of-two", true, When::DuringFlush, 2, true, "cancelled"},
      {"phone-before-end", false, When::BeforeEnd, 1, false, "cancelled"},
      {"phone-during-flush", false, When::DuringFlush, 1, true, "done"},
      {"phone-same-write", false, When::SameWrite, 1, true, "done"},
      {"phone-after-stored", false, When::AfterStored, 1, true, "done"},
      {"phone-one-of-two", false, When::DuringFlush, 2, true, "cancelled"},
  };
  auto alive = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lk(t.link_mu);
    t.link_slot = TransferLink{reply_tx, Socket(), alive};
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    const std::string b = c.batch;
    const std::string name = b + ".bin";
    others.clear();
    auto cancel = [&] {
      if (c.from_pc)
        cancel_item(t, s.state->event_sink, "in-" + b);
      else
        send_json(PacketKind::BATCH_CANCEL, Json{{"batch", b}});
    };
    std::optional<HeldFlush> hold;
    if (c.when == When::DuringFlush) hold.emplace();
    header(b, "f", name, 3, c.files);
    switch (c.when) {
      case When::BeforeEnd:
        data("abc");
        ASSERT_TRUE(test::eventually([&] { return item(b) && item(b)->bytes_done == 3; }));
        cancel();
        end("f");
        break;
      case When::DuringFlush:
        data("abc");
        end("f");
        ASSERT_TRUE(hold->wait_entered());
        cancel();
        if (!c.from_pc) {
          // Handled in order: once the text is in, so is the cancel.
          send_json(PacketKind::TEXT, Json{{"text", b}});
          ASSERT_TRUE(
              s.log->wait_for([&](const Json& v) { return v["kind"] == "message" && v["message"]["text"] == b; }));
        }
        hold->release();
        break;
      case When::SameWrite: {
        std::string bytes;
        frame(bytes, PacketKind::FILE_DATA, "abc");
        frame(bytes, PacketKind::FILE_END, Json{{"id", "f"}}.dump());
        frame(bytes, PacketKind::BATCH_CANCEL, Json{{"batch", b}}.dump());
        ASSERT_EQ(::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        break;
      }
      case When::AfterStored:
        data("abc");
        end("f");
        sync();
        cancel();
        break;
    }
    sync();
    hold.reset();
    EXPECT_EQ(fs::exists(root / name), c.stored);
    EXPECT_FALSE(fs::exists(root / (name + ".tamsorin-part")));
    ASSERT_TRUE(item(b));
    EXPECT_EQ(item(b)->state, c.state);
    EXPECT_EQ(item(b)->files_done, c.stored ? 1u : 0u);
    const auto toasts = s.log->toasts();
    const bool received = std::find(toasts.begin(), toasts.end(), "Received " + name) != toasts.end();
    EXPECT_EQ(received, std::string(c.state) == "done");
    const auto told = cancels();
    const bool heard = std::find(told.begin(), told.end(), b) != told.end();
    EXPECT_EQ(heard, c.from_pc && std::string(c.state) == "cancelled");
  }
  std::lock_guard lk(t.link_mu);
  t.link_slot.reset();
}

}  // namespace more
}  // namespace tamsorin
