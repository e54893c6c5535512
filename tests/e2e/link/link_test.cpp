// The real program in headless mode against the test phone over TCP: from
// loopback for the media session, and from a network namespace of its own for
// the PIN replies, which loopback never sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "phone/netns.h"
#include "phone/test_phone.h"
#include "support/headless_program.h"
#include "support/process.h"
#include "unit/video/h264_clip.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Program = test::HeadlessProgram;

// What one testphone process left behind. A field keeps its default when the step that fills it
// fails, so an empty reply means no REPLY line came, and an exit of -1 means no normal exit was
// seen.
struct PhoneRun {
  std::string reply;
  int exit = -1;
  std::vector<std::string> lines;
};

// Runs the phone to its end and reads its output in order: first up to the REPLY line, then the
// remaining lines until read_line gives none. So lines holds only what came after the reply.
PhoneRun run_phone(std::vector<std::string> argv) {
  test::Child phone(argv);
  PhoneRun r;
  if (auto line = phone.wait_for("REPLY ", 15s)) r.reply = line->substr(6);
  while (auto line = phone.read_line(15s)) r.lines.push_back(*line);
  // A phone killed by a signal, or still running after 15 s, has no exit status; it stays at -1
  // and cannot pass for the 0 or 2 the tests expect.
  if (auto st = phone.wait(15s); st && WIFEXITED(*st)) r.exit = WEXITSTATUS(*st);
  return r;
}

// With position 0, rfind tries a match at the start of the line only, so a prefix found further
// inside a line does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(Link, MediaSessionOverTheRealListener) {
  test::TempDir home;
  Program pc(home.path(), {test::build_path("tamsorin"), "--headless"});
  ASSERT_GT(pc.port, 0) << pc.child.stderr_text();
  auto r = run_phone({test::build_path("testphone"), "127.0.0.1", std::to_string(pc.port), "--name", "E2E", "--config",
                      R"({"video":{"enabled":false},"mic":{"enabled":true}})", "--status", R"({"battery":50})",
                      "--mic-seconds", "0.2", "--seconds", "2.5"});
  EXPECT_EQ(r.exit, 0);
  auto reply = nlohmann::json::parse(r.reply, nullptr, false);
  EXPECT_EQ(reply["ok"], true) << r.reply;
  EXPECT_EQ(reply["os"], "linux");
  EXPECT_TRUE(has_line(r.lines, "PACKET kind=64 len=8")) << "no PING in 2.5 s";
  EXPECT_TRUE(has_line(r.lines, "END bye"));
  // The two waits follow the order of the console: the session's JSON while it runs, then null
  // once it is over.
  auto session = pc.child.wait_for("SESSION {");
  ASSERT_TRUE(session);
  EXPECT_NE(session->find(R"("device_name":"E2E")"), std::string::npos) << *session;
  EXPECT_NE(session->find(R"("address":"127.0.0.1")"), std::string::npos) << *session;
  EXPECT_TRUE(pc.child.wait_for("SESSION null", 5s));
}

// The test phone of the try-out: a clip and a tone go out side by side, each at the
// pace it was captured, so that the session takes as long as the longer of the two.
TEST(Link, TheTestPhoneSendsPictureAndToneTogetherInRealTime) {
  test::TempDir home;
  Program pc(home.path(), {test::build_path("tamsorin"), "--headless"});
  ASSERT_GT(pc.port, 0) << pc.child.stderr_text();
  const std::string clip_file = home.path() + "/clip.h264";
  {
    const auto clip = test::openh264_clip(320, 240, 60);  // two seconds at 30 pictures a second
    std::ofstream f(clip_file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(clip.config.data()), std::streamsize(clip.config.size()));
    for (const auto& au : clip.frames)
      f.write(reinterpret_cast<const char*>(au.data.data()), std::streamsize(au.data.size()));
  }
  const std::string config =
      R"({"video":{"enabled":true,"width":320,"height":240,"fps":30,"codec":"h264","facing":"back","rotation":0},)"
      R"("mic":{"enabled":true,"rate":48000,"channels":1}})";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    double seconds;
    bool both;
  };
  const Case cases[] = {
      {"picture and tone", {"--video", clip_file, "--mic-seconds", "2"}, 2.0, true},
      {"tone alone", {"--mic-seconds", "2"}, 2.0, false},
      {"picture alone", {"--video", clip_file}, 2.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {
        test::build_path("testphone"), "127.0.0.1", std::to_string(pc.port), "--config", config, "--seconds", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const size_t mark = pc.child.lines().size();
    test::Child phone(argv);
    ASSERT_TRUE(phone.wait_for("REPLY ", 15s));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(phone.wait_for("END ", 20s));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, c.seconds - 0.1);
    EXPECT_LE(took, c.seconds + 1.5);
    ASSERT_TRUE(pc.child.wait_for("SESSION null", 10s));
    if (!c.both) continue;
    // A statistics line of the session's middle counts pictures and sound, neither of them whole.
    auto number = [](const std::string& line, const std::string& key) {
      const size_t at = line.find(key + "=");
      return at == std::string::npos ? 0ull : std::stoull(line.substr(at + key.size() + 1));
    };
    bool together = false;
    const auto& lines = pc.child.lines();
    for (size_t i = mark; i < lines.size(); ++i) {
      if (lines[i].rfind("STATS ", 0) != 0) continue;
      const auto frames = number(lines[i], "frames"), audio = number(lines[i], "audio_bytes");
      if (frames > 0 && frames < 60 && audio > 0 && audio < 2 * 48000 * 2) together = true;
    }
    EXPECT_TRUE(together) << "no moment with both picture and tone under way";
  }
}

class PinLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = test::NetnsPair::create();
    // The skip returns from SetUp here, with net and pc still null. The test body does not run
    // then, but TearDown does.
    if (!n) GTEST_SKIP() << n.error().message();
    net = std::move(*n);
    pc = std::make_unique<Program>(home.path(), net->in_pc({test::build_path("tamsorin"), "--headless"}));
    ASSERT_GT(pc->port, 0) << pc->child.stderr_text();
    ASSERT_EQ(pc->pin.size(), 6u);
  }
  void TearDown() override {
    if (pc) {
      pc->child.kill();
      pc->child.wait();
    }
  }
  PhoneRun phone(std::vector<std::string> extra) {
    std::vector<std::string> argv = {test::build_path("testphone"), net->pc_ip(), std::to_string(pc->port), "--seconds",
                                     "0.3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_phone(net->in_phone(argv));
  }
  // Gives "" for a reply that is missing, does not parse or has no reason, so "" alone does not
  // prove that a phone was admitted; the exit status does.
  std::string reason(const PhoneRun& r) {
    auto j = nlohmann::json::parse(r.reply, nullptr, false);
    return j.is_object() && j.contains("reason") ? j["reason"].get<std::string>() : "";
  }

  // Members are destroyed in reverse order: the program first, then the namespaces it runs in,
  // then its home directory.
  test::TempDir home;
  std::unique_ptr<test::NetnsPair> net;
  std::unique_ptr<Program> pc;
};

TEST_F(PinLink, RefusesWithoutTheRightPinAndRemembersAPairedPhone) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case refused[] = {
      {{"--id", "phone-a"}, "pin_required"},
      {{"--id", "phone-a", "--pin", "x"}, "wrong_pin"},
      {{"--id", "phone-a", "--purpose", "transfer"}, "pin_required"},
  };
  for (const Case& c : refused) {
    auto r = phone(c.args);
    EXPECT_EQ(r.exit, 2) << r.reply;
    EXPECT_EQ(reason(r), c.reason) << r.reply;
    EXPECT_NE(r.reply.find("\"pc_name\""), std::string::npos);
  }
  // Of the three refused phones only the second sent a PIN, so the first toast must be about that
  // one.
  auto toast = pc->child.wait_for("TOAST ");
  ASSERT_TRUE(toast);
  EXPECT_EQ(*toast, "TOAST Test Phone entered a wrong PIN");

  auto ok = phone({"--id", "phone-a", "--pin", pc->pin});
  EXPECT_EQ(ok.exit, 0) << ok.reply;
  auto session = pc->child.wait_for("SESSION {");
  ASSERT_TRUE(session);
  EXPECT_NE(session->find("\"address\":\"" + net->phone_ip() + "\""), std::string::npos) << *session;
  // The next phone must not start while this session is still open, or its answer would depend on
  // timing.
  ASSERT_TRUE(pc->child.wait_for("SESSION null", 5s));

  // Remembered: no PIN needed the next time, and it is in the settings file.
  auto again = phone({"--id", "phone-a"});
  EXPECT_EQ(again.exit, 0) << again.reply;
  std::ifstream f(fs::path(home.path()) / ".config" / "Tamsorin" / "settings.json");
  std::string settings((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(settings.find("\"phone-a\""), std::string::npos) << settings;
  // Another phone still needs it.
  EXPECT_EQ(reason(phone({"--id", "phone-b"})), "pin_required");
}

TEST_F(PinLink, WrongPinsLockTheGuessersAddressOut) {
  // The PIN differs from run to run, so a fixed guess could be the right one: with 000000 on the
  // console the guess becomes 111111.
  std::string wrong = pc->pin == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reason(phone({"--id", "guesser", "--pin", wrong})), "wrong_pin");
  // From that address even the right PIN is refused for a while, unseen; the
  // PIN itself stays what the console showed.
  EXPECT_EQ(reason(phone({"--id", "owner", "--pin", pc->pin})), "wrong_pin");
  // Reads until the console has been quiet for 300 ms, so that the count below sees the lines
  // printed so far.
  while (pc->child.read_line(300ms)) {
  }
  size_t pins = 0;
  // Adds 1 for each line that starts with "PIN ". A total of 1 means that the guessing did not
  // make the program print a new PIN.
  for (const auto& l : pc->child.lines()) pins += l.rfind("PIN ", 0) == 0;
  EXPECT_EQ(pins, 1u);
}

}  // namespace
