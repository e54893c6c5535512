#include "transfer/receiver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "support/files.h"
#include "support/process.h"
#include "transfer/transfer_state.h"
#include "transfer_testing.h"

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
 protected:
  test::TempDir dir;
  fs::path root = fs::path(dir.path()) / "in";
  fs::path outside = fs::path(dir.path()) / "outside";
  test::StateWithLog s{root.string()};
  Transfers& t = s.state->transfers;
  int fds[2] = {-1, -1};
  std::optional<PacketWriter> phone;
  Receiver<Packet> replies;
  std::future<Status> loop;

  void SetUp() override {
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "original";
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    phone.emplace(fds[1]);
    auto [tx, rx] = make_channel<Packet>(64);
    replies = std::move(rx);
    loop = std::async(std::launch::async, [this, tx = std::move(tx)]() mutable {
      PacketReader reader(fds[0]);
      return handle_incoming(*s.state, reader, std::move(tx), 7);
    });
  }
  void TearDown() override {
    if (loop.valid()) {
      ::shutdown(fds[1], SHUT_RDWR);
      loop.wait();
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }

  void send(uint8_t kind, std::vector<uint8_t> payload = {}) {
    ASSERT_TRUE(phone->write_packet(Packet{kind, 0, 0, std::move(payload)}));
  }
  void send_json(uint8_t kind, const json& v) { ASSERT_TRUE(phone->write_packet(json_packet(kind, v))); }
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
      others.push_back(std::move(*p));
    }
  }
  std::optional<TransferItem> item(const std::string& batch) { return find_item(t, "in-" + batch); }
  std::vector<Packet> others;
};

TEST_F(ReceiverTest, TextPingAndByeEndsCleanly) {
  send_json(PacketKind::TEXT, json{{"text", ""}});
  send_json(PacketKind::TEXT, json{{"text", "  hi  "}});
  send_json(PacketKind::TEXT, json{{"other", "x"}});
  send(PacketKind::TEXT, {'{', '{'});
  send(200, {9, 9});
  send(PacketKind::PING, {0, 0, 0, 0, 0, 0, 0, 42});
  auto pong = replies.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, PacketKind::PONG);
  EXPECT_EQ(pong->payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 42}));
  ASSERT_EQ(t.history.size(), 2u);
  EXPECT_EQ(t.history[0].text, "  hi  ");
  EXPECT_EQ(t.history[1].text, "");
  EXPECT_EQ(t.history[0].dir, "in");
  send(PacketKind::BYE);
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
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
  data(big.substr(1'048'576));
  end("f1");
  file("b2", "g0", "photos/a.txt", "again");
  sync();
  EXPECT_EQ(slurp(root / "photos/a.txt"), "hello");
  EXPECT_EQ(slurp(root / "photos/sub/deep/b.bin"), big);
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

TEST_F(ReceiverTest, ByteCountMustMatchExactly) {
  for (auto [batch, bytes] : std::vector<std::pair<std::string, std::string>>{{"short", "1234"}, {"long", "123456"}}) {
    header(batch, batch + "-f", batch + ".txt", 5);
    data(bytes);
    end(batch + "-f");
  }
  file("exact", "e", "exact.txt", "12345");
  sync();
  EXPECT_EQ(item("short")->state, "failed");
  EXPECT_EQ(item("short")->error, "incomplete file short-f");
  EXPECT_EQ(item("long")->error, "incomplete file long-f");
  EXPECT_EQ(item("exact")->state, "done");
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"exact.txt"}));
}

TEST_F(ReceiverTest, HostileNamesStayInsideTheReceiveFolder) {
  fs::create_directories(root);
  // A link planted where the part file of "planted.txt" would go.
  fs::create_symlink(outside / "keep.txt", root / "planted.txt.tamsorin-part");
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
    const std::string b = std::string("h").append(std::to_string(i++));
    header(b, b, p, 3);
    data("abc");
    end(b);
  }
  sync();
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(fs::read_symlink(root / "planted.txt.tamsorin-part"), outside / "keep.txt");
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
  EXPECT_EQ(files, paths.size() - 1);  // all but the name that is too long
  EXPECT_TRUE(fs::exists(root / "x"));
  EXPECT_TRUE(fs::exists(root / "etc/passwd"));
  EXPECT_TRUE(fs::exists(root / "C_/Windows/x"));
  EXPECT_TRUE(fs::exists(root / "_CON"));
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
  sync();
  std::ofstream(root / "r.txt") << "someone else's";
  end("f");
  sync();
  EXPECT_EQ(slurp(root / "r.txt"), "someone else's");
  EXPECT_EQ(slurp(root / "r (2).txt"), "new");
  EXPECT_EQ(item("b")->state, "done");
  EXPECT_EQ(item("b")->path, (root / "r (2).txt").string());
}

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
  EXPECT_TRUE(fs::is_empty(root / "c"));
  EXPECT_TRUE(s.log->toasts().empty());
}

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
  EXPECT_EQ(item("b")->state, "active");
  EXPECT_EQ(slurp(root / "q.bin"), "q");
}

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

TEST_F(ReceiverTest, DoneBatchIsNotOpenedAgain) {
  file("b", "f0", "d.txt", "1");
  sync();
  ASSERT_EQ(item("b")->state, "done");
  file("b", "f1", "e.txt", "2");
  sync();
  EXPECT_EQ(item("b")->state, "done");
  EXPECT_FALSE(fs::exists(root / "e.txt"));
}

TEST_F(ReceiverTest, HeaderWithoutJsonAndHeaderReplacingAnOpenFile) {
  header("b", "f0", "first.txt", 10);
  data("part");
  send(PacketKind::FILE_HEADER, {'x'});
  send(PacketKind::FILE_END);
  sync();
  EXPECT_FALSE(fs::exists(root / "first.txt.tamsorin-part"));
  EXPECT_EQ(item("b")->state, "active");  // left as it was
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
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(loop.get());
  EXPECT_FALSE(fs::exists(root / "cut.bin.tamsorin-part"));
  EXPECT_FALSE(fs::exists(root / "cut.bin"));
}

}  // namespace
}  // namespace tamsorin
