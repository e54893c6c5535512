#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>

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
struct FaultyConnection {
  test::StateWithLog s;
  test::TempDir dir;
  std::atomic<bool> thrown{false};
  int fds[2] = {-1, -1};
  std::future<Status> served;

  explicit FaultyConnection(std::function<bool(const nlohmann::json& item)> faulty) {
    s.state->settings.lock()->receive_dir = dir.path();
    s.state->event_sink = [this, faulty, log = s.log](UiEvent e) {
      if (auto* t = std::get_if<UiEvent::Transfer>(&e.event))
        if (t->value["kind"] == "item" && faulty(t->value["item"]) && !thrown.exchange(true))
          throw std::runtime_error("injected");
      log->push(std::move(e));
    };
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

}  // namespace
}  // namespace tamsorin
