// What attackers on the network get out of the PC: whether phones still get
// in (and how fast they hear back) while strangers hold or churn connections;
// how many PIN comparisons a minute a guessing network wins, and so how long
// guessing the PIN takes, and how much the log grows meanwhile; and how much
// memory and how many threads the program holds under each memory attack (its
// peak resident size above the idle program's).
//
//   bench_admission [SECONDS]     (as root: it builds network namespaces;
//                                  SECONDS 0 leaves the guessing out)
//
// The guessing runs SECONDS (default 150) of real time against the pairing
// code with its real bounds; the other attacks each start the real program
// afresh in a namespace of its own and attack it from another.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "lib/app_state.h"
#include "report.h"
#include "phone/netns.h"
#include "phone/stranger.h"
#include "phone/test_phone.h"
#include "server/listener.h"
#include "server/pin_guard.h"
#include "support/headless_program.h"
#include "support/process.h"

using namespace tamsorin;
using namespace std::chrono_literals;
using test::TestPhone;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPins = 1e6;

std::string wrong_pin(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%06d", i % 1000000);
  return b;
}

// ---- guessing ----

// The phone side's addresses, made once: a /24 holds no more.
std::vector<std::string> g_pool;

void guessing(test::NetnsPair& net, int seconds) {
  auto state = std::make_shared<AppState>();
  auto [vtx, vrx] = make_channel<VideoMsg>(kVideoQueue);
  state->video_tx = std::move(vtx);
  state->video_stats = std::make_shared<VideoStats>();
  state->pc_id = "bench";
  Settings s;
  s.pc_name = "Bench";
  s.remember_devices = false;
  state->settings.set(s);
  state->pin.set("999999");  // never guessed below
  std::optional<Socket> listener;
  (void)net.run_in_pc([&] {
    auto l = bind_listener(0);
    if (l) listener = std::move(*l);
  });
  if (!listener) {
    std::puts("guessing: no listener");
    return;
  }
  const uint16_t port = *listener->local_port();
  spawn_server(state, std::move(*listener));

  const std::vector<std::string> hosts(g_pool.begin(), g_pool.begin() + std::min<size_t>(40, g_pool.size()));
  // What the log (standard error) takes in meanwhile, at the program's own
  // level.
  std::fflush(stderr);
  const int saved_stderr = ::dup(2);
  char log_path[] = "/tmp/tamsorin-bench-log.XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  if (log_fd >= 0) ::dup2(log_fd, 2);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answered{0};
  std::thread attack([&] {
    (void)net.run_in_phone([&] {
      std::vector<std::thread> lanes;
      for (size_t h = 0; h < hosts.size(); ++h)
        for (int l = 0; l < 4; ++l)
          lanes.emplace_back([&, h, l] {
            for (int i = 0; !stop; ++i) {
              auto p = TestPhone::connect(net.pc_ip(), port, 2s, hosts[h]);
              if (!p) continue;
              if (!p->hello({{"device_id", "g"}, {"pin", wrong_pin(static_cast<int>(h * 4 + l) * 20000 + i)}}).ok())
                continue;
              if (p->read_reply(2s)) ++answered;
            }
          });
      for (auto& t : lanes) t.join();
    });
  });
  // Comparisons counted each second; the busiest minute and the average.
  std::vector<uint64_t> at;
  const auto start = Clock::now();
  for (int i = 0; i <= seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i));
    at.push_back(state->pin_guard->comparisons());
  }
  stop = true;
  attack.join();
  // The summary of the last seconds is written within one more spell.
  std::this_thread::sleep_for(kFloodLogEvery + 1s);
  std::fflush(stderr);
  struct stat st{};
  const double log_kb = log_fd >= 0 && ::fstat(log_fd, &st) == 0 ? double(st.st_size) / 1024 : -1;
  if (log_fd >= 0) {
    ::dup2(saved_stderr, 2);
    ::close(log_fd);
    ::unlink(log_path);
  }
  ::close(saved_stderr);
  // The budget holds for every 60 s: the busiest such stretch is the rate.
  uint64_t busiest = 0;
  for (size_t i = 0; i + 60 < at.size(); ++i) busiest = std::max(busiest, at[i + 60] - at[i]);
  std::printf("guessing: %zu addresses x 4 connections, %d s: %llu HELLOs answered (%.0f a second)\n", hosts.size(),
              seconds, static_cast<unsigned long long>(answered.load()), double(answered.load()) / seconds);
  std::printf("guessing: %llu PIN comparisons in all; minute by minute:", static_cast<unsigned long long>(at.back()));
  for (size_t i = 60; i < at.size(); i += 60) std::printf(" %llu", static_cast<unsigned long long>(at[i] - at[i - 60]));
  std::printf("; at most %llu in any 60 s\n", static_cast<unsigned long long>(busiest));
  const double rate = std::max<double>(1, double(busiest));
  const double minutes_all = kPins / rate, minutes_mean = (kPins + 1) / 2 / rate;
  std::printf("guessing: expected time to guess the PIN at full speed: %.1f days (every PIN tried: %.1f days)\n",
              minutes_mean / 1440, minutes_all / 1440);
  const uint32_t budget = PinLimits{}.budget;
  bench::report("PIN comparisons in the busiest minute under attack (ours / the budget)", double(busiest),
                double(budget), "", "ours<=" + std::to_string(budget));
  bench::report("days to guess the PIN at full speed (ours / 30 days)", minutes_mean / 1440, 30, "d", "ratio>=1");
  std::printf("guessing: the log grew by %.1f KiB in %d s\n", log_kb, seconds);
  bench::report("log written during " + std::to_string(seconds) + " s of guessing (ours / 200 KB)", log_kb,
                200 * 1000 / 1024.0, "KiB", "ratio<=1");
}

// ---- memory ----

// The program in the PC's namespace, with its memory at rest noted.
struct Program : test::HeadlessProgram {
  Program(test::NetnsPair& net, const std::string& home)
      : HeadlessProgram(home, net.in_pc({test::build_path("tamsorin"), "--headless"})) {
    std::this_thread::sleep_for(500ms);
    idle_kib = status("VmRSS");
  }
  double peak_mib() { return (status("VmHWM") - idle_kib) / 1024.0; }
  long idle_kib = 0;
};

// A paired phone from the phone's namespace.
std::optional<TestPhone> paired(test::NetnsPair& net, Program& pc, const std::string& purpose) {
  std::optional<TestPhone> out;
  (void)net.run_in_phone([&] {
    auto p = TestPhone::connect(net.pc_ip(), pc.port);
    if (!p || !p->hello({{"device_id", "bench"}, {"pin", pc.pin}, {"purpose", purpose}}).ok()) return;
    auto r = p->read_reply();
    if (r && (*r)["ok"] == true) out = std::move(*p);
  });
  return out;
}

// JSON that costs the strict reader the most for its size: many small elements.
std::string worst_json(size_t size) {
  std::string s = "[";
  while (s.size() + 3 < size) s += "0,";
  s += "0]";
  s.resize(size, ' ');
  return s;
}

void report(const char* what, Program& pc) {
  const double peak = pc.peak_mib();
  std::printf("memory: %-46s peak %8.1f MiB above idle\n", what, peak);
  bench::report(std::string("peak memory above idle: ") + what, peak, 0, "MiB", "-");
}

void big_pings(test::NetnsPair& net, const std::string& home) {
  Program pc(net, home);
  auto phone = paired(net, pc, "");
  if (!phone) return (void)std::puts("memory: big PINGs: not paired");
  int small = 256 * 1024;
  setsockopt(phone->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::vector<uint8_t> ping(kMaxPayload, 1);
  for (int i = 0; i < 64; ++i)
    if (!phone->send(PacketKind::PING, ping).ok()) break;
  std::this_thread::sleep_for(1s);
  report("64 PINGs of 16 MiB, phone reads nothing", pc);
}

void json_kinds(test::NetnsPair& net, const std::string& home) {
  const std::string payload = worst_json(kMaxPayload);
  for (const auto& l : kJsonPayloadLimits) {
    Program pc(net, home);
    const bool transfer = l.kind >= PacketKind::TEXT;
    std::optional<TestPhone> phone;
    if (l.kind == PacketKind::HELLO) {
      (void)net.run_in_phone([&] {
        if (auto p = TestPhone::connect(net.pc_ip(), pc.port)) phone = std::move(*p);
      });
    } else {
      phone = paired(net, pc, transfer ? "transfer" : "");
    }
    if (!phone) continue;
    (void)phone->send_text(l.kind, payload);
    (void)phone->ping(1);
    (void)phone->read_kind(PacketKind::PONG, 5s);
    std::this_thread::sleep_for(300ms);
    char what[64];
    std::snprintf(what, sizeof what, "one 16 MiB JSON payload of kind %d", l.kind);
    report(what, pc);
  }
}

// The most a paired phone can make one JSON packet cost: the largest TEXT
// that is still read, in the costliest form.
void largest_text(test::NetnsPair& net, const std::string& home) {
  Program pc(net, home);
  auto phone = paired(net, pc, "transfer");
  if (!phone) return;
  (void)phone->send_text(PacketKind::TEXT, worst_json(json_payload_limit(PacketKind::TEXT)));
  (void)phone->ping(1);
  (void)phone->read_kind(PacketKind::PONG, 5s);
  std::this_thread::sleep_for(300ms);
  report("one TEXT at its 1 MiB limit, read", pc);
}

void hello_flood(test::NetnsPair& net, const std::string& home) {
  Program pc(net, home);
  const std::vector<std::string> hosts(g_pool.begin(), g_pool.begin() + std::min<size_t>(50, g_pool.size()));
  const std::string hello = worst_json(kMaxHelloPayload);
  std::atomic<int> sent{0};
  (void)net.run_in_phone([&] {
    std::vector<std::thread> lanes;
    for (size_t h = 0; h < hosts.size(); ++h)
      lanes.emplace_back([&, h] {
        std::vector<TestPhone> open;
        for (int i = 0; i < 40; ++i) {
          auto p = TestPhone::connect(net.pc_ip(), pc.port, 2s, hosts[h]);
          if (p && p->send_text(PacketKind::HELLO, hello).ok()) {
            ++sent;
            open.push_back(std::move(*p));
          }
        }
        for (auto& p : open) (void)p.wait_closed(5s);
      });
    for (auto& t : lanes) t.join();
  });
  char what[64];
  std::snprintf(what, sizeof what, "2,000 unpaired 64 KiB HELLOs (%d sent whole)", sent.load());
  report(what, pc);
}

// 2,000 connections that each hold all but the last byte of a 64 KiB HELLO,
// from our own user's loopback or from 250 LAN addresses: the memory and the
// threads they cost at most.
void held_hellos(test::NetnsPair& net, const std::string& home, bool own) {
  Program pc(net, home);
  test::StrangerPlan plan;
  plan.port = pc.port;
  plan.hello_bytes = kMaxHelloPayload;
  if (own) {
    plan.host = "127.0.0.1";
    plan.hold = 2000;
  } else {
    plan.host = net.pc_ip();
    plan.from.assign(g_pool.begin(), g_pool.begin() + std::min<size_t>(250, g_pool.size()));
    plan.hold = 2000 / static_cast<int>(plan.from.size());
  }
  const auto argv = test::stranger_argv(test::build_path("testphone"), plan);
  test::Child stranger(own ? net.in_pc(argv) : net.in_phone(argv));
  const auto holding = stranger.wait_for("HOLDING", 120s);
  long threads = 0;
  for (int i = 0; i < 20; ++i) {
    threads = std::max(threads, pc.status("Threads"));
    std::this_thread::sleep_for(100ms);
  }
  stranger.kill();
  (void)stranger.wait();
  const char* from = own ? "our own user's loopback" : "250 LAN addresses";
  const double peak = pc.peak_mib();
  std::printf("memory: 2,000 held 64 KiB HELLOs from %s (%s open at once): peak %.1f MiB above idle, %ld threads\n",
              from, holding ? holding->substr(8).c_str() : "?", peak, threads);
  bench::report(std::string("peak memory above idle: 2,000 held 64 KiB HELLOs from ") + from + " (ours / 256 MiB)",
                peak, 256, "MiB", "ours<=256");
  bench::report(std::string("threads: 2,000 held 64 KiB HELLOs from ") + from + " (ours / 64)", double(threads), 64,
                "", "ours<=63");
}

// Admissions of three kinds of phone, eight each, while strangers flood the
// port: how many get in, and how long the slowest waits for its reply.
void admissions(test::NetnsPair& net, const std::string& home) {
  struct Flood {
    const char* what;
    std::vector<std::string> limit;
    int addresses, per_address;
    bool local_user, churn;
  };
  const Flood floods[] = {
      {"50 LAN addresses x 8, nofile 1024", {"prlimit", "--nofile=1024:1024"}, 50, 8, false, false},
      {"8 LAN addresses x 12", {}, 8, 12, false, false},
      {"another local user, 127.0.0.2-9 x 12", {}, 8, 12, true, false},
      {"one address churning", {}, 1, 0, false, true},
  };
  if (g_pool.size() < 52) return (void)std::puts("admissions: too few addresses");
  const std::string paired_ip = g_pool[50], new_ip = g_pool[51];
  for (const Flood& f : floods) {
    std::vector<std::string> argv = f.limit;
    argv.push_back(test::build_path("tamsorin"));
    argv.push_back("--headless");
    test::HeadlessProgram pc(home, net.in_pc(argv));
    auto transfer = [&](const std::string& host, const std::string& from, nlohmann::json hello) {
      hello["purpose"] = "transfer";
      auto p = TestPhone::connect(host, pc.port, 3s, from);
      if (!p || !p->hello(hello).ok()) return false;
      auto r = p->read_reply(5s);
      return r && (*r)["ok"] == true;
    };
    (void)net.run_in_phone([&] { (void)transfer(net.pc_ip(), paired_ip, {{"device_id", "paired"}, {"pin", pc.pin}}); });
    test::StrangerPlan plan;
    plan.port = pc.port;
    plan.hold = f.per_address;
    plan.churn = f.churn;
    plan.host = f.local_user ? "127.0.0.1" : net.pc_ip();
    if (f.local_user)
      for (int i = 2; i <= 9; ++i) plan.from.push_back("127.0.0." + std::to_string(i));
    else
      plan.from.assign(g_pool.begin(), g_pool.begin() + f.addresses);
    auto sargv = test::stranger_argv(test::build_path("testphone"), plan);
    if (f.local_user) sargv.insert(sargv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    test::Child stranger(f.local_user ? net.in_pc(sargv) : net.in_phone(sargv));
    (void)stranger.wait_for(f.churn ? "CHURNING" : "HOLDING", 60s);
    std::this_thread::sleep_for(1s);  // the flood at full strength
    const char* kinds[] = {"paired LAN phone", "new LAN phone with the PIN", "our own user's loopback phone"};
    int admitted[3] = {};
    double slowest[3] = {};
    for (int round = 0; round < 8; ++round)
      for (int k = 0; k < 3; ++k) {
        bool ok = false;
        const auto t0 = Clock::now();
        if (k == 0)
          (void)net.run_in_phone([&] { ok = transfer(net.pc_ip(), paired_ip, {{"device_id", "paired"}}); });
        else if (k == 1)
          (void)net.run_in_phone([&] {
            ok = transfer(net.pc_ip(), new_ip, {{"device_id", "new-" + std::to_string(round)}, {"pin", pc.pin}});
          });
        else
          (void)net.run_in_pc([&] { ok = transfer("127.0.0.1", "", nlohmann::json::object()); });
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        admitted[k] += ok;
        slowest[k] = std::max(slowest[k], ms);
      }
    stranger.kill();
    (void)stranger.wait();
    for (int k = 0; k < 3; ++k) {
      std::printf("admission: %s: %s admitted %d of 8, slowest reply %.1f ms\n", f.what, kinds[k], admitted[k],
                  slowest[k]);
      bench::report(std::string("admitted of 8, ") + f.what + ": " + kinds[k], admitted[k], 8, "", "ours>=8");
      bench::report(std::string("slowest HELLO reply, ") + f.what + ": " + kinds[k] + " (ours / 1 s)", slowest[k],
                    1000, "ms", "ours<=1000");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // 0 leaves the guessing out; otherwise it needs more than a minute.
  const int seconds = argc > 1 ? (std::atoi(argv[1]) <= 0 ? 0 : std::max(61, std::atoi(argv[1]))) : 150;
  // The log is measured at the level the program runs with by default.
  ::setenv("TAMSORIN_LOG", "info", 1);
  auto n = test::NetnsPair::create();
  if (!n) {
    std::printf("bench_admission: %s (run as root)\n", n.error().message().c_str());
    return 0;
  }
  auto& net = **n;
  test::TempDir home;
  while (auto ip = net.add_phone_ip()) g_pool.push_back(*ip);
  admissions(net, home.path());
  held_hellos(net, home.path(), true);
  held_hellos(net, home.path(), false);
  big_pings(net, home.path());
  json_kinds(net, home.path());
  largest_text(net, home.path());
  hello_flood(net, home.path());
  if (seconds > 0) guessing(net, seconds);
  return 0;
}
