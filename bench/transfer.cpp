// File transfer over loopback in both directions, beside two references
// that move the same bytes between the same disk and a socket or a file: the
// plain copy (a loopback socket and read/write, ending with fsync when it
// writes a file) and cp. The program runs as the real headless process; the
// phone side here reads and writes the framing directly so that it is never
// the slower end. Each new source file is read once untimed; before each
// variant everything is synced and the files are dropped from the page cache;
// the order of the variants rotates over three rounds. Prints MB/s of each
// variant, min/median/max of the program's ratio to each reference and the
// program's peak memory (VmHWM); last, what headers that never finish a
// file cost the program's memory.
//
//   bench_transfer                         1 GiB and 128 MiB
//   TAMSORIN_BENCH_MIB=256 bench_transfer  another size (and 1/8 of it)
//   TAMSORIN_BENCH_ROUNDS=5 bench_transfer more rounds than 3
//   TAMSORIN_BENCH_HEADERS=20000 bench_transfer  more unfinished headers than 5000
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "report.h"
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

// A figure of a process's memory from its status ("VmHWM:" the peak,
// "VmRSS:" now), in MiB.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  return 0;
}

// Peak resident memory of a process, in MiB.
double peak_mib(pid_t pid) { return status_mib(pid, "VmHWM:"); }

// Each thread of a process with its time on a CPU and its time spent
// runnable but waiting for one (from /proc/PID/task/TID/schedstat), so that a
// slow run shows which thread waited.
std::string sched_summary(pid_t pid) {
  std::string out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::ifstream comm(t.path() / "comm"), stat(t.path() / "schedstat");
    std::string name;
    double run_ns = 0, wait_ns = 0, slices = 0;
    std::getline(comm, name);
    stat >> run_ns >> wait_ns >> slices;
    if (run_ns < 20e6) continue;
    char line[160];
    std::snprintf(line, sizeof line, " %s: cpu %.0f ms, waiting %.0f ms, %.0f slices;", name.c_str(), run_ns / 1e6,
                  wait_ns / 1e6, slices);
    out += line;
  }
  return out;
}

// The calling thread's time on a CPU and runnable but waiting, in ms.
std::pair<double, double> own_sched() {
  std::ifstream stat("/proc/thread-self/schedstat");
  double run_ns = 0, wait_ns = 0;
  stat >> run_ns >> wait_ns;
  return {run_ns / 1e6, wait_ns / 1e6};
}

// `nproc` threads that keep every CPU busy while it lives, the same for the
// program and for the plain copy it is measured against.
class CpuBurner {
 public:
  CpuBurner() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed))
          for (int k = 0; k < 100000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
      });
  }
  ~CpuBurner() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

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

double mbs(uint64_t bytes, Clock::duration d) { return bytes / 1e6 / std::chrono::duration<double>(d).count(); }

// Everything written so far on its way to disk, and `files` out of the page
// cache (their pages are clean after the sync), so that each variant starts
// from the disk alike.
void settle(const std::vector<fs::path>& files) {
  ::sync();
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void fsync_path(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  ::fsync(fd);
  ::close(fd);
}

// Runs cp with the given arguments and waits for it.
void run_cp(const fs::path& from, const fs::path& to) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

struct Round {
  double program = 0, plain = 0, cp = 0, peak = 0;
};

// PC to phone: the console's "send" until the phone has the whole file.
double program_pc_to_phone(Work& w, uint64_t size, double& peak) {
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
  peak = peak_mib(prog.child.pid());
  return mbs(size, d);
}

// The plain copy of that: the file read from disk and sent over loopback.
double plain_pc_to_phone(Work& w, uint64_t size) {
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
  auto d = Clock::now() - t0;
  ::close(a);
  ::close(b);
  return mbs(size, d);
}

// cp reading the same file (to nowhere).
double cp_pc_to_phone(Work& w, uint64_t size) {
  auto t0 = Clock::now();
  run_cp(w.source, "/dev/null");
  return mbs(size, Clock::now() - t0);
}

// Phone to PC: FILE_HEADER, 1 MiB FILE_DATAs and FILE_END until the file is
// stored under its final name (the program's toast says so).
double program_phone_to_pc(Work& w, uint64_t size, const std::vector<uint8_t>& chunk, double& peak) {
  Program prog(w);
  // The PC's pings are left unread; the socket buffers hold them.
  auto t0 = Clock::now();
  send_json(prog.fd, PacketKind::FILE_HEADER, {{"id", "f"}, {"batch", "b"}, {"path", "in.bin"}, {"size", size}});
  for (uint64_t off = 0; off < size; off += kChunk)
    send_packet(prog.fd, PacketKind::FILE_DATA, chunk.data(), std::min<uint64_t>(kChunk, size - off));
  send_json(prog.fd, PacketKind::FILE_END, {{"id", "f"}});
  if (!prog.child.wait_for("TOAST ", std::chrono::minutes(5))) std::abort();
  auto d = Clock::now() - t0;
  const fs::path stored = w.downloads / "Tamsorin" / "in.bin";
  if (fs::file_size(stored) != size) std::abort();
  peak = peak_mib(prog.child.pid());
  std::printf("  program threads:%s\n", sched_summary(prog.child.pid()).c_str());
  fs::remove(stored);
  return mbs(size, d);
}

// The plain copy of that: bytes from loopback written to a file on the same
// disk, flushed to it at the end as the program does.
double plain_phone_to_pc(Work& w, uint64_t size, const std::vector<uint8_t>& chunk) {
  int a, b;
  tcp_pair(a, b);
  const fs::path out = w.home / "plain.bin";
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (uint64_t off = 0; off < size; off += kChunk) send_all(a, chunk.data(), std::min<uint64_t>(kChunk, size - off));
    ::shutdown(a, SHUT_WR);
  });
  const auto sched0 = own_sched();
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> buf(kChunk);
  ssize_t n;
  while ((n = ::recv(b, buf.data(), buf.size(), 0)) > 0)
    if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) std::abort();
  ::fsync(fd);
  ::close(fd);
  writer.join();
  auto d = Clock::now() - t0;
  const auto sched1 = own_sched();
  std::printf("  plain copy's receiving thread: cpu %.0f ms, waiting %.0f ms;\n", sched1.first - sched0.first,
              sched1.second - sched0.second);
  ::close(a);
  ::close(b);
  fs::remove(out);
  return mbs(size, d);
}

// cp writing a copy of a file of that size, flushed at the end.
double cp_phone_to_pc(Work& w, uint64_t size) {
  const fs::path out = w.home / "cp.bin";
  auto t0 = Clock::now();
  run_cp(w.source, out);
  fsync_path(out);
  auto d = Clock::now() - t0;
  fs::remove(out);
  return mbs(size, d);
}

// Many small files in folders, phone to PC, as one batch: the program until
// its toast says the batch is stored; against it the same tree through tar
// over loopback, unpacked by a second tar, with one syncfs at the end.
constexpr int kSmallFolders = 100;
constexpr int kSmallPerFolder = 100;
constexpr size_t kSmallSize = 10 * 1024;
constexpr uint64_t kSmallTotal = uint64_t(kSmallFolders) * kSmallPerFolder * kSmallSize;

std::string small_rel(int f, int i) { return "tree/d" + std::to_string(f) + "/f" + std::to_string(i) + ".bin"; }

void make_small_tree(const fs::path& top, const std::vector<uint8_t>& chunk) {
  for (int f = 0; f < kSmallFolders; ++f) {
    fs::create_directories(top / ("tree/d" + std::to_string(f)));
    for (int i = 0; i < kSmallPerFolder; ++i) {
      int fd = ::open((top / small_rel(f, i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, chunk.data(), kSmallSize) != static_cast<ssize_t>(kSmallSize)) std::abort();
      ::close(fd);
    }
  }
  ::sync();
}

double program_small_files(Work& w, const std::vector<uint8_t>& chunk, double& peak) {
  Program prog(w);
  const int files = kSmallFolders * kSmallPerFolder;
  // The phone's replies (pings, toasts) are read by nobody here: the
  // console's lines are, below.
  auto t0 = Clock::now();
  std::thread phone([&] {
    for (int f = 0; f < kSmallFolders; ++f)
      for (int i = 0; i < kSmallPerFolder; ++i) {
        const std::string id = std::to_string(f * kSmallPerFolder + i);
        send_json(prog.fd, PacketKind::FILE_HEADER,
                  {{"id", id},
                   {"batch", "small"},
                   {"path", small_rel(f, i)},
                   {"size", kSmallSize},
                   {"batch_files", files},
                   {"batch_bytes", kSmallTotal}});
        send_packet(prog.fd, PacketKind::FILE_DATA, chunk.data(), kSmallSize);
        send_json(prog.fd, PacketKind::FILE_END, {{"id", id}});
      }
  });
  const bool done = prog.child.wait_for("TOAST ", std::chrono::minutes(10)).has_value();
  phone.join();
  auto d = Clock::now() - t0;
  if (!done) std::abort();
  peak = peak_mib(prog.child.pid());
  if (fs::file_size(w.downloads / "Tamsorin" / small_rel(kSmallFolders - 1, kSmallPerFolder - 1)) != kSmallSize)
    std::abort();
  fs::remove_all(w.downloads / "Tamsorin");
  return mbs(kSmallTotal, d);
}

pid_t spawn_tar(const std::vector<const char*>& argv, int in, int out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    std::vector<char*> a;
    for (auto* x : argv) a.push_back(const_cast<char*>(x));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

void wait_ok(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

double tar_small_files(Work& w) {
  const fs::path dest = w.home / "untar";
  fs::create_directories(dest);
  int a, b;
  tcp_pair(a, b);
  auto t0 = Clock::now();
  pid_t pack = spawn_tar({"tar", "-cf", "-", "-C", w.home.c_str(), "tree"}, -1, a);
  ::close(a);
  pid_t unpack = spawn_tar({"tar", "-xf", "-", "-C", dest.c_str()}, b, -1);
  ::close(b);
  wait_ok(pack);
  wait_ok(unpack);
  int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::syncfs(fd);
  ::close(fd);
  auto d = Clock::now() - t0;
  fs::remove_all(dest);
  return mbs(kSmallTotal, d);
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  const size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), med, v.back()};
}

int env_int(const char* name, int fallback) {
  const char* e = std::getenv(name);
  int v = e ? std::atoi(e) : 0;
  return v > 0 ? v : fallback;
}

bool part_wanted(const char* part) {
  const char* e = std::getenv("TAMSORIN_BENCH_PARTS");
  if (!e || !*e) return true;
  return (std::string(",") + e + ",").find(std::string(",") + part + ",") != std::string::npos;
}

// A phone that sends `headers` FILE_HEADERs of new batches, each with a path
// of 19 folders of 200 bytes, and never a byte of a file: how much more the
// program holds at its peak than before, and after the connection ended.
std::pair<double, double> header_bomb(int headers) {
  Work w;
  Program prog(w);
  const double before = status_mib(prog.child.pid(), "VmRSS:");
  // The program's lines are read as they come (it waits while its output
  // is full), up to the one that tells the connection ended.
  bool ended = false;
  std::thread lines(
      [&] { ended = prog.child.wait_for("TRANSFER {\"connected\":false", std::chrono::minutes(30)).has_value(); });
  // The refusals the program sends back are read as they come.
  std::thread drain([fd = prog.fd] {
    std::vector<uint8_t> p;
    for (int kind = 0; kind >= 0 && kind != PacketKind::PONG;) kind = read_packet(fd, p);
  });
  std::string path;
  for (int j = 0; j < 19; ++j) path += std::string(198, 'f') + std::to_string(10 + j) + "/";
  path += "x";
  for (int i = 0; i < headers; ++i)
    send_json(prog.fd, PacketKind::FILE_HEADER,
              {{"id", "h"}, {"batch", "bomb" + std::to_string(i)}, {"path", path}, {"size", 1}});
  // Answered once every header before it was handled.
  const std::vector<uint8_t> stamp(8, 7);
  send_packet(prog.fd, PacketKind::PING, stamp.data(), stamp.size());
  drain.join();
  const double peak = peak_mib(prog.child.pid()) - before;
  send_packet(prog.fd, PacketKind::BYE, nullptr, 0);
  lines.join();
  if (!ended) std::abort();
  const double after = status_mib(prog.child.pid(), "VmRSS:") - before;
  return {peak, after};
}

// Runs `variants` for `rounds` rounds, rotating their order, and returns one
// row of figures per round.
std::vector<std::vector<double>> rotate_rounds(int rounds, const std::vector<std::function<double()>>& variants,
                                               const std::function<void()>& before_each) {
  std::vector<std::vector<double>> out;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> row(variants.size());
    for (size_t i = 0; i < variants.size(); ++i) {
      const size_t k = (i + static_cast<size_t>(r)) % variants.size();
      before_each();
      row[k] = variants[k]();
    }
    out.push_back(row);
  }
  return out;
}

struct Goal {
  std::string what;
  double bound;
  std::vector<double> ratios;
};

}  // namespace

int main() {
  const uint64_t mib = bench_bytes() >> 20;
  const int rounds = env_int("TAMSORIN_BENCH_ROUNDS", 3);
  std::vector<uint8_t> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 13 + 1);

  struct Line {
    std::string name;
    std::vector<Round> rounds;
  };
  std::vector<Line> lines;
  std::vector<Goal> goals;
  double peak_all = 0;
  for (uint64_t m : {mib / 8 ? mib / 8 : 1, mib}) {
    if (!part_wanted("table")) break;
    const uint64_t size = m << 20;
    Work w;
    make_file(w.source, size);
    // Dropping the file from the page cache does not drop it from a cache
    // below (a virtual disk's host): the first read of new blocks comes from
    // the device itself, several times slower than the later ones, and would
    // land on whichever variant runs first. One untimed read first puts every
    // variant in the same state.
    settle({w.source});
    run_cp(w.source, "/dev/null");
    for (const bool to_phone : {true, false}) {
      Line line{std::string(to_phone ? "pc->phone " : "phone->pc ") + std::to_string(m) + " MiB", {}};
      for (int r = 0; r < rounds; ++r) {
        Round round;
        const std::vector<std::function<void()>> variants = {
            [&] {
              round.program = to_phone ? program_pc_to_phone(w, size, round.peak)
                                       : program_phone_to_pc(w, size, chunk, round.peak);
            },
            [&] { round.plain = to_phone ? plain_pc_to_phone(w, size) : plain_phone_to_pc(w, size, chunk); },
            [&] { round.cp = to_phone ? cp_pc_to_phone(w, size) : cp_phone_to_pc(w, size); },
        };
        for (size_t i = 0; i < variants.size(); ++i) {
          settle({w.source});
          variants[(i + static_cast<size_t>(r)) % variants.size()]();
        }
        std::printf("%-22s round %d: program %7.0f MB/s, plain %7.0f MB/s, cp %7.0f MB/s, peak %6.1f MiB\n",
                    line.name.c_str(), r + 1, round.program, round.plain, round.cp, round.peak);
        std::fflush(stdout);
        bench::report(line.name + " (program / plain copy)", round.program, round.plain, "MB/s", "ratio>=0.9");
        line.rounds.push_back(round);
      }
      lines.push_back(std::move(line));
    }
  }

  std::printf("\n%-22s %12s %12s %12s %20s %20s %10s\n", "transfer", "program MB/s", "plain MB/s", "cp MB/s",
              "/plain min/med/max", "/cp min/med/max", "peak MiB");
  for (const auto& l : lines) {
    std::vector<double> prog, plain, cp, to_plain, to_cp;
    double peak = 0;
    for (const auto& r : l.rounds) {
      prog.push_back(r.program);
      plain.push_back(r.plain);
      cp.push_back(r.cp);
      to_plain.push_back(r.plain > 0 ? r.program / r.plain : 0);
      to_cp.push_back(r.cp > 0 ? r.program / r.cp : 0);
      peak = std::max(peak, r.peak);
    }
    const Spread a = spread(to_plain), b = spread(to_cp);
    std::printf("%-22s %12.0f %12.0f %12.0f      %4.2f/%4.2f/%4.2f      %4.2f/%4.2f/%4.2f %10.1f\n", l.name.c_str(),
                spread(prog).median, spread(plain).median, spread(cp).median, a.min, a.median, a.max, b.min, b.median,
                b.max, peak);
    bench::report(l.name + " peak memory of the program", peak, 128, "MiB", "ours<=128");
    peak_all = std::max(peak_all, peak);
    if (l.name == "phone->pc " + std::to_string(mib) + " MiB")
      goals.push_back({"phone->pc " + std::to_string(mib) + " MiB / plain copy with fsync", 0.9, to_plain});
  }

  if (part_wanted("small")) {
    Work w;
    make_small_tree(w.home, chunk);
    double peak = 0;
    auto rows =
        rotate_rounds(rounds, {[&] { return program_small_files(w, chunk, peak); }, [&] { return tar_small_files(w); }},
                      [] { ::sync(); });
    Goal g{"phone->pc 10000 x 10 KiB / tar | tar -x + syncfs", 0.5, {}};
    for (size_t r = 0; r < rows.size(); ++r) {
      std::printf("%-22s round %zu: program %7.1f MB/s, tar %7.1f MB/s, peak %6.1f MiB\n", "phone->pc 10000 files",
                  r + 1, rows[r][0], rows[r][1], peak);
      bench::report("phone->pc 10000 x 10 KiB (program / tar + syncfs)", rows[r][0], rows[r][1], "MB/s", "ratio>=0.5");
      g.ratios.push_back(rows[r][1] > 0 ? rows[r][0] / rows[r][1] : 0);
    }
    goals.push_back(g);
    peak_all = std::max(peak_all, peak);
  }

  if (part_wanted("load")) {
    const uint64_t size = mib << 20;
    Work w;
    double peak = 0;
    std::vector<std::vector<double>> rows;
    {
      CpuBurner burner;
      rows = rotate_rounds(rounds,
                           {[&] { return program_phone_to_pc(w, size, chunk, peak); },
                            [&] { return plain_phone_to_pc(w, size, chunk); }},
                           [] { ::sync(); });
    }
    // A figure without a goal: under load the receiving thread's time goes to
    // the kernel's page allocation beneath the 1 MiB writes, which a plain
    // copy with the same blocks pays alike (see the README's bench section).
    std::vector<double> ratios;
    for (size_t r = 0; r < rows.size(); ++r) {
      std::printf("%-22s round %zu: program %7.0f MB/s, plain %7.0f MB/s, peak %6.1f MiB\n", "phone->pc under load",
                  r + 1, rows[r][0], rows[r][1], peak);
      bench::report("phone->pc " + std::to_string(mib) + " MiB under load (program / plain copy)", rows[r][0],
                    rows[r][1], "MB/s", "-");
      ratios.push_back(rows[r][1] > 0 ? rows[r][0] / rows[r][1] : 0);
    }
    const Spread sp = spread(ratios);
    std::printf("phone->pc %llu MiB, CPUs busy / plain copy, CPUs busy: %.2f/%.2f/%.2f (min/med/max, no goal)\n",
                (unsigned long long)mib, sp.min, sp.median, sp.max);
    peak_all = std::max(peak_all, peak);
  }

  if (part_wanted("headers")) {
    const int headers = env_int("TAMSORIN_BENCH_HEADERS", 5000);
    const auto t0 = Clock::now();
    const auto [peak, after] = header_bomb(headers);
    std::printf("%-22s %d headers of 19 folders: +%.1f MiB at the peak, +%.1f MiB after the end, %.0f s\n",
                "phone->pc headers", headers, peak, after, std::chrono::duration<double>(Clock::now() - t0).count());
    bench::report("phone->pc " + std::to_string(headers) + " unfinished headers, memory growth", peak, 128, "MiB",
                  "ours<=128");
    goals.push_back({"phone->pc unfinished headers: 128 MiB / growth at the peak", 1.0, {peak > 0 ? 128 / peak : 1e9}});
  }

  // The goals beside their figures, all from this one run: the machine may be
  // shared, so only ratios within the run are compared.
  std::printf("\n%-62s %22s %8s %5s\n", "goal", "ratio min/med/max", "bound", "met");
  for (const auto& g : goals) {
    const Spread sp = spread(g.ratios);
    std::printf("%-62s     %5.2f/%5.2f/%5.2f   >=%4.2f %5s\n", g.what.c_str(), sp.min, sp.median, sp.max, g.bound,
                sp.median >= g.bound ? "yes" : "NO");
  }
  std::printf("%-62s %22.1f %8s %5s\n", "peak memory of the program (MiB)", peak_all, "<128",
              peak_all < 128 ? "yes" : "NO");
  return 0;
}
