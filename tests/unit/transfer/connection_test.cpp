#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "phone/test_phone.h"
#include "platform/socket.h"
#include "support/process.h"
#include "transfer/transfer_api.h"
#include "transfer/transfer_state.h"
#include "transfer_testing.h"

namespace tamsorin {
namespace {

using namespace std::chrono_literals;

// A phone that says nothing at all: the connection ends by the silence rule,
// and says so instead of a socket's error code.
TEST(TransferConnection, SilenceEndsItAndIsNamed) {
  test::StateWithLog s;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  set_transfer_receive_limit(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  Status st = serve_transfer_connection(s.state, Socket(fds[0]), PacketReader(fds[0]), PacketWriter(fds[0]));
  const auto took = std::chrono::steady_clock::now() - t0;
  set_transfer_receive_limit(30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the phone sent nothing for 300 ms (silence limit)");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  ::close(fds[1]);
}

// A connection whose page sink throws once, at the first item event that
// `faulty` picks: a fault injected inside the loops. The test plays the
// phone on the other end.
// A connected pair of TCP sockets on loopback, the PC's end first. Both
// ends buffer little when `buffer` is set, so that what the PC writes backs
// up in its own queue while the phone does not read.
bool loopback_pair(int fds[2], int buffer = 0) {
  auto listener = listen_tcp4(0);
  if (!listener) return false;
  const auto port = listener->local_port();
  if (!port) return false;
  fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (buffer) ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  fds[0] = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fds[0] < 0) return false;
  if (buffer) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return true;
}

struct FaultyConnection {
  test::StateWithLog s;
  test::TempDir dir;
  std::atomic<bool> thrown{false};
  int fds[2] = {-1, -1};
  std::future<Status> served;

  // `tcp_buffer`: over loopback TCP with buffers that small, instead of a
  // socket pair.
  explicit FaultyConnection(std::function<bool(const nlohmann::json& item)> faulty, int tcp_buffer = 0) {
    s.state->settings.lock()->receive_dir = dir.path();
    s.state->event_sink = [this, faulty, log = s.log](UiEvent e) {
      if (auto* t = std::get_if<UiEvent::Transfer>(&e.event))
        if (t->value["kind"] == "item" && faulty(t->value["item"]) && !thrown.exchange(true))
          throw std::runtime_error("injected");
      log->push(std::move(e));
    };
    if (tcp_buffer)
      EXPECT_TRUE(loopback_pair(fds, tcp_buffer));
    else
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    served = std::async(std::launch::async, [this] {
      return serve_transfer_connection(s.state, Socket(fds[0]), PacketReader(fds[0]), PacketWriter(fds[0]));
    });
  }
  // Whether the connection ended within the limit; it is made to end if not.
  bool ends() {
    const bool ended = served.wait_for(10s) == std::future_status::ready;
    if (!ended) ::shutdown(fds[1], SHUT_RDWR);
    return ended;
  }
  bool link_went() {
    return s.log->wait_for([](const nlohmann::json& v) { return v["kind"] == "link" && v["connected"] == false; });
  }
  ~FaultyConnection() {
    if (served.valid()) served.wait();
    ::close(fds[1]);
  }
};

// What the phone reads until the PC's end closes: the TEXT packets' count
// and the batches of every BATCH_CANCEL, in order.
struct HeardByPhone {
  int texts = 0;
  std::vector<std::string> cancelled;
};
HeardByPhone read_until_closed(int fd) {
  timeval tv{10, 0};  // a PC that never closes fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  PacketReader reader(fd);
  HeardByPhone heard;
  while (auto p = reader.read_packet()) {
    if (p->kind == PacketKind::TEXT) ++heard.texts;
    if (p->kind != PacketKind::BATCH_CANCEL) continue;
    auto body = test::payload_json(*p);
    heard.cancelled.push_back(body ? body->value("batch", "") : "not JSON");
  }
  return heard;
}

// A fault inside the send loop (the sink throws when the batch becomes
// "active") ends neither the program nor leaves the connection running
// without its sender: the batch fails, the connection ends as it does when
// the phone goes, and the page sees the link go.
TEST(TransferConnection, FaultInTheSendLoopEndsTheConnectionNormally) {
  FaultyConnection c([](const nlohmann::json& item) { return item["state"] == "active"; });
  ASSERT_TRUE(c.s.log->wait_for([](const nlohmann::json& v) { return v["kind"] == "link" && v["connected"] == true; }));
  const std::string path = c.dir.path() + "/out.txt";
  std::ofstream(path) << "bytes";
  auto id = queue_paths(*c.s.state, {path});
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(c.ends()) << "the connection went on without its sender";
  EXPECT_TRUE(c.thrown.load());
  EXPECT_TRUE(c.s.log->wait_item(*id, "failed"));
  EXPECT_EQ(find_item(c.s.state->transfers, *id)->error, "sending stopped by an internal error");
  EXPECT_TRUE(c.link_went());
}

// Once the link is up, queues far more texts than the two sockets hold, so
// that most of them wait in the PC's queue.
constexpr int kQueuedTexts = 4;
void fill_the_queue(FaultyConnection& c) {
  ASSERT_TRUE(c.s.log->wait_for([](const nlohmann::json& v) { return v["kind"] == "link" && v["connected"] == true; }));
  for (int i = 0; i < kQueuedTexts; ++i) ASSERT_TRUE(queue_text(*c.s.state, std::string(256 * 1024, 'a' + i)));
}

// After that fault the phone still hears that the batch stops, even behind
// a queue that the socket cannot take at once: the fault stops the reading,
// and the ending writes out what was queued.
TEST(TransferConnection, FaultInTheSendLoopStillTellsThePhone) {
  FaultyConnection c([](const nlohmann::json& item) { return item["state"] == "active"; }, 16 * 1024);
  ASSERT_NO_FATAL_FAILURE(fill_the_queue(c));
  const std::string path = c.dir.path() + "/out.txt";
  std::ofstream(path) << "bytes";
  auto id = queue_paths(*c.s.state, {path});
  ASSERT_TRUE(id) << id.error().message();
  const HeardByPhone heard = read_until_closed(c.fds[1]);
  EXPECT_EQ(heard.texts, kQueuedTexts);
  EXPECT_EQ(heard.cancelled, std::vector<std::string>{*id});
  ASSERT_TRUE(c.ends());
  EXPECT_TRUE(c.thrown.load());
}

// The same inside the receive loop: the phone's header makes the sink throw;
// the connection returns that error and ends as usual, the open batch failed
// and the link reported gone.
TEST(TransferConnection, FaultInTheReceiveLoopEndsTheConnectionNormally) {
  FaultyConnection c([](const nlohmann::json& item) { return item["id"] == "in-b"; });
  PacketWriter phone(c.fds[1]);
  ASSERT_TRUE(phone.write_packet(json_packet(
      PacketKind::FILE_HEADER, nlohmann::json{{"id", "f"}, {"batch", "b"}, {"path", "x.txt"}, {"size", 4}})));
  ASSERT_TRUE(c.ends());
  Status st = c.served.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "receiving stopped: injected");
  EXPECT_TRUE(c.s.log->wait_item("in-b", "failed"));
  EXPECT_TRUE(c.link_went());
}

// A header the connection refuses and BYE right behind it: the refusal was
// queued before the end and reaches the phone before the PC closes, every
// time.
TEST(TransferConnection, ARefusalRightBeforeByeIsHeard) {
  constexpr int kRounds = 100;
  int heard = 0;
  const std::string long_id(300, 'b');  // longer than a batch id may be
  for (int round = 0; round < kRounds; ++round) {
    FaultyConnection c([](const nlohmann::json&) { return false; });
    PacketWriter phone(c.fds[1]);
    ASSERT_TRUE(phone.write_packet(json_packet(
        PacketKind::FILE_HEADER, nlohmann::json{{"id", "f"}, {"batch", long_id}, {"path", "x"}, {"size", 1}})));
    ASSERT_TRUE(phone.write_packet(Packet{PacketKind::BYE, 0, 0, {}}));
    const HeardByPhone h = read_until_closed(c.fds[1]);
    heard += h.cancelled == std::vector<std::string>{long_id};
    ASSERT_TRUE(c.ends());
  }
  EXPECT_EQ(heard, kRounds);
}

// While the PC sends a large file to a phone that reads slowly (4 MiB/s, so
// the link's queue stays full of file data), the phone sends small files,
// each followed by a PING: every PING is answered, and every file stored.
TEST(TransferConnection, EveryPingIsAnsweredWhileTheLinkIsBusy) {
  constexpr int kPings = 40;
  constexpr uint64_t kBig = 64ull << 20;
  constexpr double kReadPace = 4.0 * (1 << 20);  // bytes a second
  FaultyConnection c([](const nlohmann::json&) { return false; }, 64 * 1024);
  ASSERT_TRUE(c.s.log->wait_for([](const nlohmann::json& v) { return v["kind"] == "link" && v["connected"] == true; }));
  const std::string big = c.dir.path() + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp(kBig - 1);
    out.put('\0');
  }
  ASSERT_TRUE(queue_paths(*c.s.state, {big}));

  std::atomic<int> pongs{0};
  std::atomic<uint64_t> file_bytes{0};
  std::thread reader([&] {
    timeval tv{60, 0};  // a PC that stops sending fails the test instead of hanging it
    ::setsockopt(c.fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    PacketReader in(c.fds[1]);
    const auto t0 = std::chrono::steady_clock::now();
    while (auto p = in.read_packet()) {
      if (p->kind == PacketKind::PONG) ++pongs;
      if (p->kind != PacketKind::FILE_DATA) continue;
      file_bytes += p->payload.size();
      std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(double(file_bytes.load()) / kReadPace)));
    }
  });
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      ::shutdown(fd, SHUT_RDWR);
      if (t.joinable()) t.join();
    }
  } join{reader, c.fds[1]};
  ASSERT_TRUE(test::eventually([&] { return file_bytes.load() > 0; }));
  PacketWriter phone(c.fds[1]);
  for (int i = 0; i < kPings; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_TRUE(phone.write_packet(json_packet(
        PacketKind::FILE_HEADER,
        nlohmann::json{
            {"id", id}, {"batch", "small"}, {"path", "small/" + id}, {"size", id.size()}, {"batch_files", kPings}})));
    ASSERT_TRUE(phone.write_packet(Packet{PacketKind::FILE_DATA, 0, 0, {id.begin(), id.end()}}));
    ASSERT_TRUE(phone.write_packet(json_packet(PacketKind::FILE_END, nlohmann::json{{"id", id}})));
    ASSERT_TRUE(phone.write_packet(Packet{PacketKind::PING, 0, 0, test::be64(i)}));
  }
  const bool answered = test::eventually([&] { return pongs.load() >= kPings; }, 60s);
  const uint64_t sent_while_busy = file_bytes.load();
  ASSERT_TRUE(phone.write_packet(Packet{PacketKind::BYE, 0, 0, {}}));
  ASSERT_TRUE(c.ends());
  ::shutdown(c.fds[1], SHUT_RDWR);
  reader.join();
  EXPECT_TRUE(answered) << pongs.load() << " of " << kPings << " PINGs answered";
  EXPECT_LT(sent_while_busy, kBig) << "the link was not busy while the PINGs came";
  for (int i = 0; i < kPings; ++i) EXPECT_TRUE(std::filesystem::exists(c.dir.path() + "/small/" + std::to_string(i)));
}

// A connection that ends while its queue to the phone is still full writes
// that queue out before the socket goes: the BATCH_CANCEL that the fault
// queued last still reaches the phone, behind the texts queued before it.
TEST(TransferConnection, EndingWritesOutWhatIsQueuedToThePhone) {
  FaultyConnection c([](const nlohmann::json& item) { return item["id"] == "in-b"; }, 16 * 1024);
  ASSERT_NO_FATAL_FAILURE(fill_the_queue(c));
  PacketWriter phone(c.fds[1]);
  ASSERT_TRUE(phone.write_packet(json_packet(
      PacketKind::FILE_HEADER, nlohmann::json{{"id", "f"}, {"batch", "b"}, {"path", "x.txt"}, {"size", 4}})));
  const HeardByPhone heard = read_until_closed(c.fds[1]);
  EXPECT_EQ(heard.texts, kQueuedTexts);
  EXPECT_EQ(heard.cancelled, std::vector<std::string>{"b"});
  ASSERT_TRUE(c.ends());
  EXPECT_EQ(c.served.get().error().message(), "receiving stopped: injected");
}

// A phone that stops reading cannot hold the ending: the queue is given up
// after a short bound and the connection ends all the same.
TEST(TransferConnection, EndingGivesUpOnAPhoneThatDoesNotRead) {
  FaultyConnection c([](const nlohmann::json& item) { return item["id"] == "in-b"; }, 16 * 1024);
  ASSERT_TRUE(c.s.log->wait_for([](const nlohmann::json& v) { return v["kind"] == "link" && v["connected"] == true; }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue_text(*c.s.state, std::string(256 * 1024, 'a' + i)));
  PacketWriter phone(c.fds[1]);
  ASSERT_TRUE(phone.write_packet(json_packet(
      PacketKind::FILE_HEADER, nlohmann::json{{"id", "f"}, {"batch", "b"}, {"path", "x.txt"}, {"size", 4}})));
  ASSERT_TRUE(c.ends()) << "a phone that does not read held the ending";
  EXPECT_TRUE(c.link_went());
}

}  // namespace
}  // namespace tamsorin
