// File transfer over loopback in both directions, beside a plain socket copy
// of the same bytes between the same disk and a socket. The program runs as
// the real headless process; the phone side here reads and writes the framing
// directly so that it is never the slower end. Prints MB/s of each, their
// ratio and the program's peak memory (VmHWM) for two file sizes.
//
//   bench_transfer                         1 GiB and 128 MiB
//   TAMSORIN_BENCH_MIB=256 bench_transfer  another size (and 1/8 of it)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/packet.h"

namespace fs = std::filesystem;
using namespace tamsorin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 1 << 20;

// A folder of our own for the run, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tamsorin-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~TempDir() { fs::remove_all(path); }
};

// The program as a child with pipes on its standard input and output.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    ::close(in_);
    ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void write(const std::string& s) {
    if (::write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  }
  // The first line that starts with `prefix` within the limit.
  std::optional<std::string> wait_for(const std::string& prefix,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = Clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// The program beside the benchmark's own folder: build/bench/.. /tamsorin.
std::string program_path() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tamsorin").string();
}

uint64_t bench_bytes() {
  const char* e = std::getenv("TAMSORIN_BENCH_MIB");
  uint64_t mib = e ? std::strtoull(e, nullptr, 10) : 1024;
  return (mib ? mib : 1024) << 20;
}

struct Work {
  TempDir dir;
  fs::path home = fs::path(dir.path);
  fs::path source = home / "source.bin";
  fs::path downloads = home / "dl";
};

void make_file(const fs::path& p, uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> buf(kChunk);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31 + 7);
  for (uint64_t off = 0; off < size; off += buf.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
  }
  ::fsync(fd);
  ::close(fd);
}

int tcp_pair(int& a, int& b) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(l, 1);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  a = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  b = ::accept(l, nullptr, nullptr);
  ::close(l);
  return 0;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const void* p, size_t n) {
  auto* c = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t r = ::send(fd, c, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recv_all(int fd, void* p, size_t n) {
  auto* c = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void send_packet(int fd, uint8_t kind, const void* payload, size_t n) {
  uint8_t h[kHeaderSize] = {kind, 0};
  for (int i = 0; i < 4; ++i) h[2 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  if (!send_all(fd, h, sizeof h) || !send_all(fd, payload, n)) std::abort();
}

void send_json(int fd, uint8_t kind, const nlohmann::json& v) {
  std::string s = v.dump();
  send_packet(fd, kind, s.data(), s.size());
}

// Reads one packet into `payload`; its kind, or -1 at the end of the stream.
int read_packet(int fd, std::vector<uint8_t>& payload) {
  uint8_t h[kHeaderSize];
  if (!recv_all(fd, h, sizeof h)) return -1;
  size_t n = (size_t(h[2]) << 24) | (size_t(h[3]) << 16) | (size_t(h[4]) << 8) | h[5];
  payload.resize(n);
  if (n && !recv_all(fd, payload.data(), n)) return -1;
  return h[0];
}

// Peak resident memory of a process, in MiB.
double peak_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

struct Program {
  Work& w;
  Child child;
  uint16_t port = 0;
  int fd = -1;
  explicit Program(Work& work)
      : w(work),
        child({program_path(), "--headless"}, {{"HOME", w.home.string()},
                                               {"XDG_CONFIG_HOME", (w.home / ".config").string()},
                                               {"XDG_DOWNLOAD_DIR", w.downloads.string()},
                                               {"TAMSORIN_LOG", "warn"},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}}) {
    auto line = child.wait_for("PORT ");
    if (!line) std::abort();
    port = static_cast<uint16_t>(std::stoi(line->substr(5)));
    fd = connect_to(port);
    send_json(fd, PacketKind::HELLO, {{"purpose", "transfer"}, {"device_id", "bench"}});
    std::vector<uint8_t> p;
    if (read_packet(fd, p) != PacketKind::HELLO_REPLY) std::abort();
    if (!child.wait_for("TRANSFER {\"connected\":true")) std::abort();
  }
  ~Program() { ::close(fd); }
};

struct Figures {
  double program_mbs = 0, plain_mbs = 0, peak = 0;
};
std::map<std::string, Figures> g_figures;

double mbs(uint64_t bytes, Clock::duration d) { return bytes / 1e6 / std::chrono::duration<double>(d).count(); }

// PC to phone: the console's "send" until the phone has the whole file.
void PcToPhone(benchmark::State& st) {
  const uint64_t size = static_cast<uint64_t>(st.range(0)) << 20;
  Work w;
  make_file(w.source, size);
  Figures& f = g_figures["pc->phone " + std::to_string(size >> 20) + " MiB"];
  for (auto _ : st) {
    Program prog(w);
    std::vector<uint8_t> p;
    p.reserve(kChunk);
    auto t0 = Clock::now();
    prog.child.write("send " + w.source.string() + "\n");
    uint64_t got = 0;
    for (;;) {
      int k = read_packet(prog.fd, p);
      if (k < 0) std::abort();
      if (k == PacketKind::FILE_DATA) got += p.size();
      if (k == PacketKind::PING) send_packet(prog.fd, PacketKind::PONG, p.data(), p.size());
      if (k == PacketKind::FILE_END) break;
    }
    auto d = Clock::now() - t0;
    if (got != size) std::abort();
    st.SetIterationTime(std::chrono::duration<double>(d).count());
    f.program_mbs = mbs(size, d);
    f.peak = peak_mib(prog.child.pid());
  }
  // The plain copy: the same file read from disk and sent over loopback.
  int a, b;
  tcp_pair(a, b);
  std::thread reader([b] {
    std::vector<uint8_t> buf(kChunk);
    while (::recv(b, buf.data(), buf.size(), 0) > 0) {
    }
  });
  auto t0 = Clock::now();
  int in = ::open(w.source.c_str(), O_RDONLY);
  std::vector<uint8_t> buf(kChunk);
  ssize_t n;
  while ((n = ::read(in, buf.data(), buf.size())) > 0) send_all(a, buf.data(), static_cast<size_t>(n));
  ::close(in);
  ::shutdown(a, SHUT_WR);
  reader.join();
  f.plain_mbs = mbs(size, Clock::now() - t0);
  ::close(a);
  ::close(b);
  st.counters["MB/s"] = f.program_mbs;
  st.counters["plain_MB/s"] = f.plain_mbs;
  st.counters["peak_MiB"] = f.peak;
}

// Phone to PC: FILE_HEADER, 1 MiB FILE_DATAs and FILE_END until the file is
// stored under its final name (the program's toast says so).
void PhoneToPc(benchmark::State& st) {
  const uint64_t size = static_cast<uint64_t>(st.range(0)) << 20;
  Work w;
  Figures& f = g_figures["phone->pc " + std::to_string(size >> 20) + " MiB"];
  std::vector<uint8_t> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 13 + 1);
  for (auto _ : st) {
    Program prog(w);
    // The PC's pings are left unread; the socket buffers hold them.
    auto t0 = Clock::now();
    send_json(prog.fd, PacketKind::FILE_HEADER, {{"id", "f"}, {"batch", "b"}, {"path", "in.bin"}, {"size", size}});
    for (uint64_t off = 0; off < size; off += kChunk)
      send_packet(prog.fd, PacketKind::FILE_DATA, chunk.data(), std::min<uint64_t>(kChunk, size - off));
    send_json(prog.fd, PacketKind::FILE_END, {{"id", "f"}});
    if (!prog.child.wait_for("TOAST ", std::chrono::minutes(5))) std::abort();
    auto d = Clock::now() - t0;
    if (fs::file_size(w.downloads / "Tamsorin" / "in.bin") != size) std::abort();
    st.SetIterationTime(std::chrono::duration<double>(d).count());
    f.program_mbs = mbs(size, d);
    f.peak = peak_mib(prog.child.pid());
    fs::remove(w.downloads / "Tamsorin" / "in.bin");
  }
  // The plain copy: bytes from loopback written to a file on the same disk.
  int a, b;
  tcp_pair(a, b);
  const fs::path out = w.home / "plain.bin";
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (uint64_t off = 0; off < size; off += kChunk) send_all(a, chunk.data(), std::min<uint64_t>(kChunk, size - off));
    ::shutdown(a, SHUT_WR);
  });
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> buf(kChunk);
  ssize_t n;
  while ((n = ::recv(b, buf.data(), buf.size(), 0)) > 0)
    if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) std::abort();
  ::close(fd);
  writer.join();
  f.plain_mbs = mbs(size, Clock::now() - t0);
  ::close(a);
  ::close(b);
  st.counters["MB/s"] = f.program_mbs;
  st.counters["plain_MB/s"] = f.plain_mbs;
  st.counters["peak_MiB"] = f.peak;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = static_cast<int64_t>(bench_bytes() >> 20);
  for (int64_t m : {mib / 8 ? mib / 8 : 1, mib}) {
    benchmark::RegisterBenchmark("PcToPhone", PcToPhone)
        ->Arg(m)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PhoneToPc", PhoneToPc)
        ->Arg(m)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-22s %12s %12s %8s %14s\n", "transfer", "program MB/s", "plain MB/s", "ratio", "peak RSS MiB");
  for (const auto& [name, f] : g_figures)
    std::printf("%-22s %12.0f %12.0f %8.2f %14.1f\n", name.c_str(), f.program_mbs, f.plain_mbs,
                f.plain_mbs > 0 ? f.program_mbs / f.plain_mbs : 0.0, f.peak);
  return 0;
}
