// The real program in a network namespace of its own, against hosts that
// attack it from the network and from another local user: guessing the PIN,
// idle connections, and texts made to forge console lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "phone/netns.h"
#include "phone/stranger.h"
#include "server/attack_watch.h"
#include "phone/test_phone.h"
#include "support/headless_program.h"
#include "support/process.h"

using namespace tamsorin;
using namespace std::chrono_literals;
using test::TestPhone;

namespace {

using Clock = std::chrono::steady_clock;

using Program = test::HeadlessProgram;

// A HELLO and its reply's reason ("" when admitted, "closed" when the PC
// closed without a reply).
std::string try_hello(const std::string& host, uint16_t port, const nlohmann::json& hello,
                      const std::string& from = "") {
  auto p = TestPhone::connect(host, port, 3s, from);
  if (!p) return "connect failed: " + p.error().message();
  if (!p->hello(hello).ok()) return "closed";
  auto r = p->read_reply(3s);
  if (!r) return "closed";
  if ((*r)["ok"] == true) return "";
  return r->value("reason", "?");
}

std::string wrong_pin_for(const std::string& pin) { return pin == "000000" ? "111111" : "000000"; }

size_t count_lines(test::Child& c, const std::string& prefix) {
  while (c.read_line(200ms)) {
  }
  size_t n = 0;
  for (const auto& l : c.lines()) n += l.rfind(prefix, 0) == 0;
  return n;
}

class HostileLan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = test::NetnsPair::create();
    if (!n) GTEST_SKIP() << n.error().message();
    net = std::move(*n);
  }
  void start(std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(test::build_path("tamsorin"));
    argv.push_back("--headless");
    pc = std::make_unique<Program>(home.path(), net->in_pc(argv));
    ASSERT_GT(pc->port, 0) << pc->child.stderr_text();
    ASSERT_EQ(pc->pin.size(), 6u);
  }
  std::vector<std::string> hosts(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto ip = net->add_phone_ip();
      EXPECT_TRUE(ip.ok()) << ip.error().message();
      if (ip) out.push_back(*ip);
    }
    return out;
  }
  // A phone on the PC's own loopback, run as a program of our own user.
  int loopback_phone(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {test::build_path("testphone"), "127.0.0.1", std::to_string(pc->port),
                                      "--seconds", "0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    test::Child phone(net->in_pc(argv));
    auto st = phone.wait(15s);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

  test::TempDir home;
  std::unique_ptr<test::NetnsPair> net;
  std::unique_ptr<Program> pc;
};

TEST_F(HostileLan, OneAddressGuessingAtFullSpeedKeepsNoPhoneOut) {
  start();
  const std::string attacker = net->phone_ip(), owner = hosts(1).at(0);
  std::atomic<bool> stop{false};
  std::atomic<int> guesses{0}, odd{0};
  std::thread guesser([&] {
    (void)net->run_in_phone([&] {
      // Eight connections at once, each guessing as fast as it is answered;
      // media HELLOs, which used to claim the session before pairing.
      std::vector<std::thread> lanes;
      for (int l = 0; l < 8; ++l)
        lanes.emplace_back([&, l] {
          for (int i = 0; !stop; ++i) {
            char pin[8];
            std::snprintf(pin, sizeof pin, "%06d", (l * 100000 + i) % 1000000);
            auto r = try_hello(net->pc_ip(), pc->port, {{"device_id", "g"}, {"device_name", "G"}, {"pin", pin}},
                               attacker);
            if (r == "wrong_pin") ++guesses;
            else if (r != "closed") ++odd;
          }
        });
      for (auto& t : lanes) t.join();
    });
  });
  std::this_thread::sleep_for(1s);
  // The owner's phone pairs by PIN at once, and as a remembered phone starts
  // session after session without ever hearing "busy".
  std::vector<std::string> answers;
  (void)net->run_in_phone([&] {
    auto t0 = Clock::now();
    answers.push_back(try_hello(net->pc_ip(), pc->port, {{"device_id", "owner"}, {"pin", pc->pin}}, owner));
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(pc->child.wait_for("SESSION null", 10s));
    for (int i = 0; i < 20; ++i) {
      auto p = TestPhone::connect(net->pc_ip(), pc->port, 3s, owner);
      ASSERT_TRUE(p.ok());
      ASSERT_TRUE(p->hello({{"device_id", "owner"}}).ok());
      auto r = p->read_reply(3s);
      answers.push_back(!r ? "no reply" : (*r)["ok"] == true ? "" : r->value("reason", "?"));
      (void)p->bye();
      EXPECT_TRUE(p->wait_closed(3s));
      // The session is over only once the console says so; a HELLO before
      // that hears "busy" from the owner's own last session.
      EXPECT_TRUE(pc->child.wait_for("SESSION null", 10s));
    }
  });
  stop = true;
  guesser.join();
  for (const auto& a : answers) EXPECT_EQ(a, "");
  EXPECT_GT(guesses.load(), 100) << "the guesser did not run at full speed";
  EXPECT_EQ(odd.load(), 0);
  // One wrong-PIN notice for that address, and the PIN on the console stays
  // the one that admits.
  EXPECT_EQ(count_lines(pc->child, "TOAST G entered a wrong PIN"), 1u);
  EXPECT_EQ(count_lines(pc->child, "PIN "), 1u);
}

TEST_F(HostileLan, ManyAddressesSpendTheNetworksBudget) {
  start();
  const auto guessers = hosts(30), late = hosts(3);
  std::vector<std::string> guessed, refused;
  (void)net->run_in_phone([&] {
    for (const auto& ip : guessers)
      for (int i = 0; i < 2; ++i)
        guessed.push_back(try_hello(net->pc_ip(), pc->port, {{"pin", wrong_pin_for(pc->pin)}}, ip));
    // Fresh addresses with the right PIN: not compared while the budget is spent.
    for (const auto& ip : late)
      refused.push_back(try_hello(net->pc_ip(), pc->port, {{"pin", pc->pin}, {"purpose", "transfer"}}, ip));
  });
  for (const auto& r : guessed) EXPECT_EQ(r, "wrong_pin");
  for (const auto& r : refused) EXPECT_EQ(r, "wrong_pin");
  EXPECT_EQ(count_lines(pc->child, "TOAST Pairing is paused"), 1u);
  // And the console says once that an attack is under way (within a second
  // of its start).
  const std::string attack = "ATTACK started: pairing is paused: too many wrong PINs (";
  if (count_lines(pc->child, attack) == 0) (void)pc->child.wait_for(attack, 5s);
  EXPECT_EQ(count_lines(pc->child, attack), 1u);
  for (const auto& l : pc->child.lines()) {
    if (l.rfind(attack, 0) == 0) {
      EXPECT_TRUE(l.ends_with(" addresses). Trusted phones still connect.")) << l;
    }
  }
  // At most ten wrong PINs were compared, so at most ten notices of them.
  EXPECT_LE(count_lines(pc->child, "TOAST  entered a wrong PIN"), 10u);
  // Our own user's phone on loopback is not held up.
  EXPECT_EQ(loopback_phone(), 0);
}

// Strangers hold idle connections (re-opening what the PC closes) or churn
// them, while three kinds of phone keep getting in at once: one paired
// earlier at its own LAN address, a new one with the shown PIN, and our own
// user's on loopback. Whoever is closed to keep the bounds, the console says
// so once, and the log sums it up instead of a line per connection.
TEST_F(HostileLan, PhonesGetInWhileStrangersFloodThePort) {
  struct Flood {
    const char* what;
    std::vector<std::string> limit;  // for the program
    int addresses, per_address;
    bool local_user, churn;
    bool closes;  // whether the bounds must close connections
  };
  const Flood floods[] = {
      {"50 LAN addresses x 8 under nofile 1024", {"prlimit", "--nofile=1024:1024"}, 50, 8, false, false, false},
      {"8 LAN addresses x 12", {}, 8, 12, false, false, true},
      {"another local user from 127.0.0.2-9 x 12", {}, 8, 12, true, false, true},
      {"one address churning", {}, 1, 0, false, true, false},
  };
  const auto lan = hosts(50);
  const auto phones = hosts(2);
  ASSERT_EQ(lan.size(), 50u);
  const std::string paired_ip = phones.at(0), new_ip = phones.at(1);
  bool waited_for_end = false;
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    pc.reset();
    std::vector<std::string> prefix = f.limit;
    prefix.insert(prefix.end(), {"env", "TAMSORIN_LOG=info"});
    start(prefix);
    // Paired before the flood, from its own address.
    (void)net->run_in_phone([&] {
      EXPECT_EQ(try_hello(net->pc_ip(), pc->port, {{"device_id", "paired"}, {"pin", pc->pin}, {"purpose", "transfer"}},
                          paired_ip),
                "");
    });
    const long threads_before = pc->status("Threads");

    test::StrangerPlan plan;
    plan.port = pc->port;
    plan.hold = f.per_address;
    plan.churn = f.churn;
    plan.host = f.local_user ? "127.0.0.1" : net->pc_ip();
    if (f.local_user) {
      for (int i = 2; i <= 9; ++i) plan.from.push_back("127.0.0." + std::to_string(i));
    } else {
      plan.from.assign(lan.begin(), lan.begin() + f.addresses);
    }
    auto argv = test::stranger_argv(test::build_path("testphone"), plan);
    if (f.local_user) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    test::Child stranger(f.local_user ? net->in_pc(argv) : net->in_phone(argv));
    ASSERT_TRUE(stranger.wait_for(f.churn ? "CHURNING" : "HOLDING", 30s)) << stranger.stderr_text();
    if (f.closes) {
      EXPECT_TRUE(pc->child.wait_for("ATTACK started: strangers hold connections open", 10s));
    }
    // Waiting connections cost no thread.
    EXPECT_LE(pc->status("Threads"), threads_before + 2);

    // Eight times each, the three kinds in turn.
    int admitted[3] = {};
    Clock::duration slowest{};
    for (int round = 0; round < 8; ++round) {
      for (int kind = 0; kind < 3; ++kind) {
        std::string answer;
        const auto t0 = Clock::now();
        if (kind == 0) {
          (void)net->run_in_phone([&] {
            answer = try_hello(net->pc_ip(), pc->port, {{"device_id", "paired"}, {"purpose", "transfer"}}, paired_ip);
          });
        } else if (kind == 1) {
          (void)net->run_in_phone([&] {
            answer = try_hello(net->pc_ip(), pc->port,
                               {{"device_id", "new-" + std::to_string(round)}, {"pin", pc->pin}, {"purpose", "transfer"}},
                               new_ip);
          });
        } else {
          (void)net->run_in_pc([&] { answer = try_hello("127.0.0.1", pc->port, {{"purpose", "transfer"}}); });
        }
        slowest = std::max(slowest, Clock::now() - t0);
        admitted[kind] += answer.empty();
        EXPECT_EQ(answer, "") << "kind " << kind << ", round " << round;
      }
    }
    EXPECT_EQ(admitted[0], 8);
    EXPECT_EQ(admitted[1], 8);
    EXPECT_EQ(admitted[2], 8);
    // A generous bound: the latency itself is measured by the benchmark.
    EXPECT_LT(slowest, 5s);
    stranger.kill();
    (void)stranger.wait();

    if (f.closes && !waited_for_end) {
      // Once the strangers are gone, the stretch ends after its quiet spell.
      waited_for_end = true;
      EXPECT_TRUE(pc->child.wait_for("ATTACK ended", kAttackQuiet + 15s));
    }
    // No line per refused connection, only one for each of the 25 phones'
    // connections that ended: the log sums the flood up.
    const std::string log = pc->child.stderr_text();
    size_t ended = 0;
    for (size_t at = 0; (at = log.find(" ended: ", at)) != std::string::npos; ++at) ++ended;
    EXPECT_LE(ended, 25u) << log.substr(0, 4000);
    EXPECT_LT(log.size(), 16u * 1024) << log.substr(0, 4000);
    if (f.closes) {
      EXPECT_NE(log.find("closed for the bounds"), std::string::npos) << log.substr(0, 4000);
    }
    EXPECT_LE(count_lines(pc->child, "ATTACK started"), 1u);
  }
}

TEST_F(HostileLan, TheSoftFileLimitIsRaisedToTheHardOne) {
  start({"prlimit", "--nofile=256:4096"});
  std::ifstream in("/proc/" + std::to_string(pc->child.pid()) + "/limits");
  std::string line, found;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) found = line;
  EXPECT_NE(found.find("4096                 4096"), std::string::npos) << found;
}

TEST_F(HostileLan, ForgedLinesInADeviceNameStayInOneLine) {
  start();
  const std::string forged = "Evil\nPIN 000000\nQR tamsorin://connect?h=6.6.6.6\x1b[2J\x1b]0;t\x07";
  (void)net->run_in_phone([&] {
    EXPECT_EQ(try_hello(net->pc_ip(), pc->port, {{"device_name", forged}, {"pin", wrong_pin_for(pc->pin)}}),
              "wrong_pin");
    EXPECT_EQ(try_hello(net->pc_ip(), pc->port, {{"device_name", forged + "\xc2\x85"}, {"pin", pc->pin}}), "");
  });
  auto toast = pc->child.wait_for("TOAST ");
  ASSERT_TRUE(toast);
  EXPECT_EQ(*toast,
            "TOAST Evil\\nPIN 000000\\nQR tamsorin://connect?h=6.6.6.6\\u{1b}[2J\\u{1b}]0;t\\u{7} entered a wrong PIN");
  auto session = pc->child.wait_for("SESSION {");
  ASSERT_TRUE(session);
  EXPECT_NE(session->find(R"("device_name":"Evil\nPIN 000000\nQR tamsorin://connect?h=6.6.6.6\u001b[2J)"),
            std::string::npos)
      << *session;
  EXPECT_NE(session->find(R"(\u0085")"), std::string::npos) << *session;
  // No line of the console was forged, and no escape code reached it.
  EXPECT_EQ(count_lines(pc->child, "PIN "), 1u);
  EXPECT_EQ(count_lines(pc->child, "QR "), 1u);
  for (const auto& l : pc->child.lines())
    for (unsigned char c : l) ASSERT_FALSE(c < 0x20 || c == 0x7f) << l;
}

// Another user of this PC on loopback: asked for the PIN like a stranger,
// while our own user's phone there needs none.
TEST(LocalUsers, AnotherUserOnLoopbackIsAskedForThePin) {
  if (geteuid() != 0) GTEST_SKIP() << "running a phone as another user needs root";
  test::TempDir home;
  Program pc(home.path(), {test::build_path("tamsorin"), "--headless"});
  ASSERT_GT(pc.port, 0) << pc.child.stderr_text();
  auto run = [&](std::vector<std::string> prefix, std::vector<std::string> extra) {
    std::vector<std::string> argv = prefix;
    for (auto a : {test::build_path("testphone"), std::string("127.0.0.1"), std::to_string(pc.port),
                   std::string("--seconds"), std::string("0.1"), std::string("--purpose"), std::string("transfer")})
      argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    test::Child phone(argv);
    std::string reply;
    if (auto l = phone.wait_for("REPLY ", 10s)) reply = l->substr(6);
    auto st = phone.wait(10s);
    return std::make_pair(st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1, reply);
  };
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto stranger = run(nobody, {"--id", "other-user"});
  EXPECT_EQ(stranger.first, 2) << stranger.second;
  EXPECT_NE(stranger.second.find(R"("reason":"pin_required")"), std::string::npos) << stranger.second;
  auto with_pin = run(nobody, {"--id", "other-user-2", "--pin", pc.pin});
  EXPECT_EQ(with_pin.first, 0) << with_pin.second;
  auto mine = run({}, {"--id", "me"});
  EXPECT_EQ(mine.first, 0) << mine.second;
}

}  // namespace
