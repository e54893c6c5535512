// Packet framing over a real loopback TCP connection: how many packets and
// bytes per second one writer and one reader move, for the sizes a session
// carries (speaker audio, microphone audio, video frames).
#include "server/packet.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "platform/socket.h"

using namespace tamsorin;

namespace {

std::pair<Socket, Socket> tcp_pair() {
  auto l = listen_tcp4(0, 4);
  uint16_t port = *l->local_port();
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  // As the handshake sets it on every phone connection.
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {Socket(s), Socket(c)};
}

void BM_WriteRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto [a, b] = tcp_pair();  // a: the PC's end
  PacketWriter writer(a.fd());
  PacketReader reader(b.fd());
  Packet p = make_packet(PacketKind::VIDEO_FRAME, std::vector<uint8_t>(size, 7));
  constexpr int kBatch = 64;
  for (auto _ : state) {
    std::thread w([&] {
      for (int i = 0; i < kBatch; ++i) (void)writer.write_packet(p);
    });
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(reader.read_packet());
    w.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size + kHeaderSize));
}
BENCHMARK(BM_WriteRead)->Arg(0)->Arg(960)->Arg(1920)->Arg(30 * 1024)->Arg(512 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
