// The headless run with a console that takes nothing: standard output and the
// log beside it a pipe that nobody reads, or a terminal whose output is
// stopped as by Ctrl-S. Phones keep getting in before, during and after a
// flood that starts the attack notice; once the console is read again the
// held lines come out whole, with a count of those that did not fit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "phone/netns.h"
#include "phone/stranger.h"
#include "phone/test_phone.h"
#include "support/headless_program.h"
#include "support/process.h"

using namespace tamsorin;
using namespace std::chrono_literals;
using test::TestPhone;
using Clock = std::chrono::steady_clock;

namespace {

enum class Console { kUnreadPipe, kStoppedTerminal };

std::string console_name(Console c) { return c == Console::kUnreadPipe ? "unread pipe" : "stopped terminal"; }

// The program with standard output and standard error on one console that
// the test reads only when it chooses, and standard input a pipe.
class ConsoleRun {
 public:
  ConsoleRun(Console kind, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             bool stopped_from_start = false) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) std::abort();
    int out_w = -1;
    if (kind == Console::kUnreadPipe) {
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) std::abort();
      // One page, as small as a pipe gets: it is full within a few lines.
      pipe_size_ = fcntl(out[1], F_SETPIPE_SZ, 4096);
      reader_ = out[0];
      out_w = out[1];
    } else {
      reader_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (reader_ < 0 || grantpt(reader_) != 0 || unlockpt(reader_) != 0) std::abort();
      out_w = ::open(ptsname(reader_), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (out_w < 0) std::abort();
      terminal_ = out_w;
      if (stopped_from_start) stop();
    }
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out_w, 1);
      dup2(out_w, 2);
      test::exec_child(argv, env);
    }
    ::close(in[0]);
    stdin_ = in[1];
    if (kind == Console::kUnreadPipe) ::close(out_w);
    fcntl(reader_, F_SETFL, O_NONBLOCK);
    fcntl(stdin_, F_SETFL, O_NONBLOCK);
  }
  ~ConsoleRun() {
    if (!ended_) {
      ::kill(-pid_, SIGKILL);
      (void)wait_end(10s);
    }
    for (int fd : {reader_, terminal_, stdin_})
      if (fd >= 0) ::close(fd);
  }

  pid_t pid() const { return pid_; }
  int pipe_size() const { return pipe_size_; }

  // Output stopped as by Ctrl-S, and started again as by Ctrl-Q.
  void stop() { ASSERT_EQ(tcflow(terminal_, TCOOFF), 0); }
  void start() { ASSERT_EQ(tcflow(terminal_, TCOON), 0); }
  // Once the program is gone too, reading the terminal ends after its last
  // line.
  void hang_up() {
    ::close(terminal_);
    terminal_ = -1;
  }

  // Bytes in the console's pipe, and in standard input's, not yet read.
  int unread() const { return unread_in(reader_); }
  int input_unread() const { return unread_in(stdin_); }

  // The next line of the console (a terminal's carriage return taken off).
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
        return line;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{reader_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(reader_, tmp, sizeof tmp);
      if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return std::nullopt;
    }
  }
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (auto line = read_line(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())))
      if (line->starts_with(prefix)) return line;
    return std::nullopt;
  }
  const std::vector<std::string>& lines() const { return lines_; }

  // Types on standard input; false when it could not all go in time (a
  // program that stopped reading).
  bool type(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(stdin_, text.data() + off, text.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{stdin_, POLLOUT, 0};
      (void)poll(&p, 1, static_cast<int>(left));
    }
    return true;
  }

  // Threads of the program with the given name.
  int threads_named(const std::string& name) const {
    int n = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream in(t.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      n += comm == name;
    }
    return n;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  std::optional<int> wait_end(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = true;
        return st;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  static int unread_in(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
  }

  pid_t pid_ = -1;
  int reader_ = -1, terminal_ = -1, stdin_ = -1, pipe_size_ = 0;
  bool ended_ = false;
  std::string buf_;
  std::vector<std::string> lines_;
};

enum Kind { kMedia, kTransfer, kTrusted, kKinds };
const char* const kKindName[kKinds] = {"own media phone", "own transfer phone", "trusted LAN phone"};
constexpr int kRounds = 8;
constexpr auto kReplyLimit = 3s;

struct Tally {
  int admitted = 0;
  std::vector<double> ms;
  std::vector<std::string> failures;
};

std::string summary(const Tally& t) {
  std::vector<double> ms = t.ms;
  std::sort(ms.begin(), ms.end());
  char buf[160];
  if (ms.empty()) return std::to_string(t.admitted) + "/" + std::to_string(kRounds) + " admitted";
  std::snprintf(buf, sizeof buf, "%d/%d admitted, reply median %.1f ms, slowest %.1f ms", t.admitted, kRounds,
                ms[ms.size() / 2], ms.back());
  return buf;
}

const std::regex kConsoleLine(
    R"((PORT [0-9]+|PIN [0-9]{6}|QR tamsorin://\S+|STATS frames=.*|SESSION (null|\{.*\})|STATUS .*|TOAST .*|)"
    R"(TRANSFER \{.*\}|CMD .* -> .*|VCAM [0-9]+x[0-9]+|ATTACK (started|ended): .*|[0-9]+ console lines were dropped|)"
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z .*))");

class StuckConsole : public ::testing::TestWithParam<Console> {
 protected:
  void SetUp() override {
    auto n = test::NetnsPair::create();
    if (!n) GTEST_SKIP() << n.error().message();
    net = std::move(*n);
  }

  // Waits until every connection's thread has ended; false if one never does.
  bool sessions_over(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (run->threads_named("session") > 0) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // One phone of `kind` tries to get in; "" when it did.
  std::string admit(Kind kind, double& ms) {
    // Our own media phone's last session must be over, or it hears "busy"
    // from it; one that never ends is what the answer then shows.
    if (kind == kMedia) (void)sessions_over(3s);
    std::string out;
    auto body = [&](const std::string& host, const std::string& from, const nlohmann::json& hello) {
      const auto t0 = Clock::now();
      auto p = TestPhone::connect(host, port, kReplyLimit, from);
      if (!p) {
        out = "connect: " + p.error().message();
        return;
      }
      if (!p->hello(hello).ok()) {
        out = "closed before the HELLO";
        return;
      }
      auto r = p->read_reply(kReplyLimit);
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r) {
        out = "no reply: " + r.error().message();
        return;
      }
      if ((*r)["ok"] != true) {
        out = "refused: " + r->value("reason", "?");
        return;
      }
      if (kind == kMedia) {
        (void)p->bye();
        if (!p->wait_closed(kReplyLimit)) out = "the session did not end after BYE";
      }
    };
    if (kind == kMedia)
      (void)net->run_in_pc([&] { body("127.0.0.1", "", {{"device_id", "own-media"}}); });
    else if (kind == kTransfer)
      (void)net->run_in_pc([&] { body("127.0.0.1", "", {{"device_id", "own-files"}, {"purpose", "transfer"}}); });
    else
      (void)net->run_in_phone(
          [&] { body(net->pc_ip(), trusted_ip, {{"device_id", "trusted"}, {"purpose", "transfer"}}); });
    return out;
  }

  // Eight rounds of the three phones; `between` runs before each round.
  std::array<Tally, kKinds> rounds(const std::string& phase, const std::function<bool()>& between = {}) {
    std::array<Tally, kKinds> t;
    int failed = 0;
    for (int round = 0; round < kRounds && failed < 3; ++round) {
      if (between && !between()) {
        ADD_FAILURE() << phase << ": the flood is no longer answered (round " << round << ")";
        ++failed;
        continue;
      }
      for (int kind = 0; kind < kKinds; ++kind) {
        double ms = 0;
        std::string why = admit(static_cast<Kind>(kind), ms);
        if (why.empty()) {
          ++t[kind].admitted;
          t[kind].ms.push_back(ms);
        } else {
          ++failed;
          t[kind].failures.push_back(why);
          ADD_FAILURE() << phase << ", " << kKindName[kind] << ", round " << round << ": " << why;
        }
      }
    }
    for (int kind = 0; kind < kKinds; ++kind) {
      EXPECT_EQ(t[kind].admitted, kRounds) << phase << ", " << kKindName[kind];
      std::printf("[ %s ] %s, %s: %s\n", console_name(GetParam()).c_str(), phase.c_str(), kKindName[kind],
                  summary(t[kind]).c_str());
    }
    std::fflush(stdout);
    return t;
  }

  test::TempDir home;
  std::unique_ptr<test::NetnsPair> net;
  std::unique_ptr<ConsoleRun> run;
  uint16_t port = 0;
  std::string trusted_ip;
};

TEST_P(StuckConsole, PhonesGetInWhileNobodyReadsTheConsole) {
  const Console console = GetParam();
  std::vector<std::string> lan;
  for (int i = 0; i < 9; ++i) {
    auto ip = net->add_phone_ip();
    ASSERT_TRUE(ip.ok()) << ip.error().message();
    lan.push_back(*ip);
  }
  trusted_ip = lan.back();
  lan.pop_back();

  auto env = test::program_env(home.path());
  env["TAMSORIN_LOG"] = "info";  // the server's own log lines share the console
  run = std::make_unique<ConsoleRun>(console, net->in_pc({test::build_path("tamsorin"), "--headless"}), env);
  auto port_line = run->wait_for("PORT ", 10s);
  ASSERT_TRUE(port_line);
  port = static_cast<uint16_t>(std::stoi(port_line->substr(5)));
  auto pin_line = run->wait_for("PIN ", 10s);
  ASSERT_TRUE(pin_line);
  const std::string pin = pin_line->substr(4);
  ASSERT_TRUE(run->wait_for("QR ", 10s));

  // Paired while the console is still read: from then on it needs no PIN.
  (void)net->run_in_phone([&] {
    auto p = TestPhone::connect(net->pc_ip(), port, kReplyLimit, trusted_ip);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p->hello({{"device_id", "trusted"}, {"pin", pin}, {"purpose", "transfer"}}).ok());
    auto r = p->read_reply(kReplyLimit);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ((*r)["ok"], true) << r->dump();
  });
  ASSERT_TRUE(sessions_over(5s));

  // From here the console takes nothing: a terminal is stopped at once, a
  // pipe once it is full.
  if (console == Console::kStoppedTerminal) run->stop();
  constexpr int kHeld = 200;
  std::string fill;
  for (int i = 0; i < kHeld; ++i) fill += "text held-" + std::to_string(i) + "\n";
  ASSERT_TRUE(run->type(fill));
  if (console == Console::kUnreadPipe) {
    ASSERT_EQ(run->pipe_size(), 4096);
    const auto deadline = Clock::now() + 10s;
    while (run->unread() < run->pipe_size() - 256 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(run->unread(), run->pipe_size() - 256) << "the pipe never filled";
  }

  const auto before = rounds("before the flood");

  test::StrangerPlan plan;
  plan.host = net->pc_ip();
  plan.port = port;
  plan.hold = 12;
  plan.from = lan;
  test::Child stranger(net->in_phone(test::stranger_argv(test::build_path("testphone"), plan)));
  ASSERT_TRUE(stranger.wait_for("HOLDING", 30s)) << stranger.stderr_text();
  // Each round waits for the PC to close more of the strangers' connections,
  // so the rounds span the flood and the attack notice it starts.
  const auto during = rounds("during the flood", [&] { return stranger.wait_for("REOPENED", 10s).has_value(); });
  stranger.kill();
  (void)stranger.wait();

  const auto after = rounds("after the flood");

  // More lines than the queue holds: the rest are dropped and counted. (No
  // phone's link is up meanwhile, so each of them fails the same way.)
  ASSERT_TRUE(sessions_over(5s));
  constexpr int kOver = 3000;
  std::string over;
  for (int i = 0; i < kOver; ++i) over += "text over-" + std::to_string(i) + "\n";
  ASSERT_TRUE(run->type(over, 20s)) << "the program stopped reading its input";
  // The lines fit in the input pipe, so typing them returns before the
  // program has taken them; on a busy machine it may still be at the first
  // ones. Only once it has read them all (what is left in its own input
  // buffer is a few hundred lines at most) is the console read again.
  {
    const auto deadline = Clock::now() + 20s;
    while (run->input_unread() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(run->input_unread(), 0) << "the program stopped reading its input";
  }

  // The console is read again: the held lines, then the count of the dropped
  // ones, then the console goes on as before.
  if (console == Console::kStoppedTerminal) run->start();
  const size_t drained_from = run->lines().size();
  // Until every over-line is shown or counted, and the console went on after
  // the last count.
  const std::regex dropped_re("([0-9]+) console lines were dropped");
  const std::regex over_re(R"(CMD text over-[0-9]+ -> .*)");
  uint64_t dropped = 0, over_seen = 0;
  bool told = false, stats_after = false;
  const auto deadline = Clock::now() + 30s;
  while (!(told && stats_after && over_seen + dropped >= kOver) && Clock::now() < deadline) {
    auto l = run->read_line(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!l) break;
    std::smatch m;
    if (std::regex_match(*l, m, dropped_re)) {
      dropped += std::stoull(m[1]);
      told = true;
      stats_after = false;
    } else if (l->starts_with("STATS ")) {
      stats_after = told;
    } else if (std::regex_match(*l, over_re)) {
      ++over_seen;
    }
  }
  ASSERT_FALSE(run->wait_end(0ms)) << "the run ended";
  ASSERT_TRUE(told) << "no line told of dropped lines";
  EXPECT_TRUE(stats_after) << "the console did not go on after the dropped lines";

  std::vector<int> held, overs;
  size_t attack = 0, sessions_ended = 0;
  for (size_t i = drained_from; i < run->lines().size(); ++i) {
    const std::string& l = run->lines()[i];
    EXPECT_TRUE(std::regex_match(l, kConsoleLine)) << "not one event per line: " << l;
    std::smatch m;
    static const std::regex cmd_re(R"(CMD text (held|over)-([0-9]+) -> .*)");
    if (std::regex_match(l, m, cmd_re)) (m[1] == "held" ? held : overs).push_back(std::stoi(m[2]));
    attack += l.starts_with("ATTACK started: strangers hold connections open");
    sessions_ended += l == "SESSION null";
  }
  // Every line held while the console was stuck, in order, each once.
  ASSERT_EQ(held.size(), static_cast<size_t>(kHeld));
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(held[i], i);
  EXPECT_EQ(attack, 1u);
  int media = before[kMedia].admitted + during[kMedia].admitted + after[kMedia].admitted;
  EXPECT_EQ(sessions_ended, static_cast<size_t>(media));
  // What did not fit was counted; what came through is in order.
  EXPECT_LT(overs.size(), static_cast<size_t>(kOver));
  EXPECT_GE(overs.size() + dropped, static_cast<size_t>(kOver));
  EXPECT_TRUE(std::is_sorted(overs.begin(), overs.end()));
  std::printf("[ %s ] drained: %zu lines held, %zu over-lines shown, %llu dropped\n", console_name(console).c_str(),
              run->lines().size() - drained_from, overs.size(), static_cast<unsigned long long>(dropped));
}

INSTANTIATE_TEST_SUITE_P(Consoles, StuckConsole, ::testing::Values(Console::kUnreadPipe, Console::kStoppedTerminal),
                         [](const auto& info) {
                           return info.param == Console::kUnreadPipe ? "UnreadPipe" : "StoppedTerminal";
                         });

// A run ended by a signal first writes what its console still holds, and
// waits for a console that takes nothing only a short while.
TEST(StuckConsoleExit, HeldLinesComeOutBeforeTheRunEnds) {
  for (bool resumed : {true, false}) {
    SCOPED_TRACE(resumed ? "the terminal starts again" : "the terminal stays stopped");
    test::TempDir home;
    ConsoleRun run(Console::kStoppedTerminal, {test::build_path("tamsorin"), "--headless"},
                   test::program_env(home.path()), true);
    // The input thread starts after the connect data were printed: once it
    // takes the command, they are held.
    ASSERT_TRUE(run.type("text hello\n"));
    const auto deadline = Clock::now() + 10s;
    while (run.input_unread() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(run.input_unread(), 0) << "the run never read its input";
    run.signal(SIGTERM);
    const auto t0 = Clock::now();
    if (resumed) run.start();
    auto st = run.wait_end(10s);
    ASSERT_TRUE(st) << "the run did not end";
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM) << *st;
    if (!resumed) continue;
    std::vector<std::string> got;
    static const std::regex log_line("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*");
    run.hang_up();
    while (auto l = run.read_line(10s))
      if (!std::regex_match(*l, log_line)) got.push_back(*l);
    ASSERT_GE(got.size(), 3u);
    EXPECT_TRUE(got[0].starts_with("PORT ")) << got[0];
    EXPECT_TRUE(got[1].starts_with("PIN ")) << got[1];
    EXPECT_TRUE(got[2].starts_with("QR ")) << got[2];
  }
}

}  // namespace
