// Packet framing over a real loopback TCP connection: how many packets and
// bytes per second one writer and one reader move, for the sizes a session
// carries (speaker audio, microphone audio, video frames), beside the same
// bytes moved with plain send and recv.
#include "server/packet.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "report.h"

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

constexpr int kBatch = 64;
const int64_t kSizes[] = {0, 960, 1920, 30 * 1024, 512 * 1024};

void BM_WriteRead(benchmark::State& state, size_t size) {
  auto [a, b] = tcp_pair();  // a: the PC's end
  PacketWriter writer(a.fd());
  PacketReader reader(b.fd());
  Packet p = make_packet(PacketKind::VIDEO_FRAME, std::vector<uint8_t>(size, 7));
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

// The same bytes through the same kind of connection with plain send and
// recv: what the framing is measured against.
void BM_PlainWriteRead(benchmark::State& state, size_t size) {
  auto [a, b] = tcp_pair();
  std::vector<uint8_t> out(size + kHeaderSize, 7), in(out.size());
  for (auto _ : state) {
    std::thread w([&, fd = a.fd()] {
      for (int i = 0; i < kBatch; ++i)
        for (size_t sent = 0; sent < out.size();) {
          const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += size_t(n);
        }
    });
    for (int i = 0; i < kBatch; ++i)
      for (size_t got = 0; got < in.size();) {
        const ssize_t n = ::recv(b.fd(), in.data() + got, in.size() - got, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
    benchmark::DoNotOptimize(in.data());
    w.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size + kHeaderSize));
}

// Keeps each benchmark's bytes per second for the table at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> mb_per_s;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        if (auto c = r.counters.find("bytes_per_second"); c != r.counters.end())
          mb_per_s[r.run_name.function_name] = c->second.value / 1e6;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int64_t size : kSizes) {
    benchmark::RegisterBenchmark(("framed/" + std::to_string(size)).c_str(), BM_WriteRead, size_t(size))->UseRealTime();
    benchmark::RegisterBenchmark(("plain/" + std::to_string(size)).c_str(), BM_PlainWriteRead, size_t(size))->UseRealTime();
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int64_t size : kSizes) {
    const auto framed = reporter.mb_per_s.find("framed/" + std::to_string(size));
    const auto plain = reporter.mb_per_s.find("plain/" + std::to_string(size));
    if (framed == reporter.mb_per_s.end() || plain == reporter.mb_per_s.end()) continue;
    bench::report("packets of " + std::to_string(size) + " bytes, one writer and one reader (framed / plain socket)",
                  framed->second, plain->second, "MB/s", "-");
  }
  benchmark::Shutdown();
  return 0;
}
