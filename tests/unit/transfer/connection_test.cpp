#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transfer/transfer_api.h"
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

}  // namespace
}  // namespace tamsorin
