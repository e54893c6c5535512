// The headless run as a user starts it: a private home, the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/discovery/mdns_lab.h"
#include "net/connect_code.h"
#include "platform/socket.h"
#include "support/process.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Starts the real program with everything it stores under `home`. The bus address names a socket
// that does not exist, so these runs announce nothing through a daemon of the machine.
struct HeadlessRun {
  explicit HeadlessRun(const std::string& home)
      : child({test::build_path("tamsorin"), "--headless"}, {{"HOME", home},
                                                             {"XDG_CONFIG_HOME", home + "/.config"},
                                                             {"TAMSORIN_LOG", "warn"},
                                                             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}}) {}
  test::Child child;
};

// Reads the file as raw bytes, line ends included. A file that cannot be opened gives an empty
// string, which the checks on its content then reject.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drops the five characters of "PORT ", so "PORT 47321" gives 47321. The line must have that
// prefix: stoi throws when no number follows.
uint16_t port_of(const std::string& line) { return static_cast<uint16_t>(std::stoi(line.substr(5))); }

}  // namespace

TEST(Headless, PrintsPortPinAndStatsAndKeepsItsFiles) {
  test::TempDir home;
  fs::path folder = fs::path(home.path()) / ".config" / "Tamsorin";
  HeadlessRun run(home.path());
  auto port = run.child.wait_for("PORT ");
  ASSERT_TRUE(port) << run.child.stderr_text();
  EXPECT_TRUE(std::regex_match(*port, std::regex("PORT [0-9]+")));
  auto pin = run.child.wait_for("PIN ");
  ASSERT_TRUE(pin);
  EXPECT_TRUE(std::regex_match(*pin, std::regex("PIN [0-9]{6}"))) << *pin;
  auto qr = run.child.wait_for("QR ");
  ASSERT_TRUE(qr);
  EXPECT_TRUE(qr->starts_with("QR tamsorin://connect?h=")) << *qr;
  // wait_for has read no further than the QR line, so the lines so far must be PORT, PIN and QR. A
  // STATS line printed before them would make the count four; VCAM lines are left out because the
  // camera reports at its own time.
  EXPECT_EQ(std::count_if(run.child.lines().begin(), run.child.lines().end(),
                          [](const std::string& l) { return !l.starts_with("VCAM "); }),
            3)
      << "the connect data come first";
  // Ties the three lines together: "PORT 47321" and "PIN 012345" must appear as
  // "&p=47321&k=012345&n=". The closing "&n=" makes sure the PIN ends there.
  EXPECT_TRUE(qr->find("&p=" + port->substr(5) + "&k=" + pin->substr(4) + "&n=") != std::string::npos) << *qr;
  auto stats = run.child.wait_for("STATS ", 5s);
  ASSERT_TRUE(stats);
  // No daemon on this bus: the run goes on without the announcement.
  EXPECT_NE(run.child.stderr_text().find("mDNS unavailable: Daemon not running"), std::string::npos);
  EXPECT_TRUE(std::regex_match(*stats, std::regex("STATS frames=0 0x0 dropped=0 previews=0 audio_bytes=0 "
                                                  "vcam=(None|Some\\(.*\\)) err=(None|Some\\(.*\\))")))
      << *stats;

  std::string id = read(folder / "device-id");
  // regex_match covers the whole text, so even a line break after the twelve digits would fail.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  // A run on default settings must not write a settings file by itself.
  EXPECT_FALSE(fs::exists(folder / "settings.json"));
  struct stat st {};
  ASSERT_EQ(stat((folder / "device-id").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same id on the next start.
  run.child.kill();
  // The first process must be gone before a second one starts on the same folder.
  run.child.wait();
  HeadlessRun again(home.path());
  ASSERT_TRUE(again.child.wait_for("PORT "));
  EXPECT_EQ(read(folder / "device-id"), id);
}

TEST(Headless, TakenPortGivesTheNextOneAndTheSettingKeepsItsValue) {
  test::TempDir home;
  // Port 0 lets the kernel choose a free port. The socket stays open to the end of the test, which
  // keeps that port taken while the program starts.
  auto blocker = listen_tcp4(0);
  ASSERT_TRUE(blocker);
  uint16_t taken = *blocker->local_port();
  if (taken > 65000) GTEST_SKIP() << "port too high to test the next ones";
  fs::path folder = fs::path(home.path()) / ".config" / "Tamsorin";
  fs::create_directories(folder);
  std::string text = "{\"port\": " + std::to_string(taken) + "}";
  std::ofstream(folder / "settings.json") << text;
  HeadlessRun run(home.path());
  auto port = run.child.wait_for("PORT ");
  ASSERT_TRUE(port) << run.child.stderr_text();
  uint16_t got = port_of(*port);
  EXPECT_NE(got, taken);
  // With 40000 taken, 40001 to 40003 pass. The range leaves room for neighbours that other
  // programs happen to hold.
  EXPECT_GE(got, taken + 1);
  EXPECT_LE(got, taken + 3);
  // The file must be unchanged byte for byte: the port used instead is for this run and is not
  // saved as the user's choice.
  EXPECT_EQ(read(folder / "settings.json"), text);
}

// The program's own path is an argument like the others: a program started
// under the name "--headless" runs headless.
TEST(Headless, TheProgramsOwnNameCounts) {
  test::TempDir home;
  // With `bash -c`, the argument after the script becomes $0, here the program's path. `exec -a`
  // then starts it with "--headless" as argv[0] and no further arguments, so nothing else can ask
  // for the headless run.
  test::Child child({"bash", "-c", "exec -a --headless \"$0\"", test::build_path("tamsorin")},
                    {{"HOME", home.path()},
                     {"XDG_CONFIG_HOME", home.path() + "/.config"},
                     {"TAMSORIN_LOG", "warn"},
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
  EXPECT_TRUE(child.wait_for("PORT ")) << child.stderr_text();
}

TEST(Headless, BadSettingsFileGivesTheDefaults) {
  test::TempDir home;
  fs::path folder = fs::path(home.path()) / ".config" / "Tamsorin";
  fs::create_directories(folder);
  // 1 is a privileged port; the defaults would try 47321 instead.
  std::ofstream(folder / "settings.json") << "{\"port\": 1, \"mirror\": null}";
  HeadlessRun run(home.path());
  auto port = run.child.wait_for("PORT ");
  ASSERT_TRUE(port) << run.child.stderr_text();
  uint16_t got = port_of(*port);
  EXPECT_NE(got, 1);
  EXPECT_NE(got, 2);
  // The file is kept beside under a new name, and the console says so, once,
  // before the run begins.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), "{\"port\": 1, \"mirror\": null}");
  EXPECT_FALSE(fs::exists(folder / "settings.json"));
  const std::string err = run.child.stderr_text();
  const std::string said = "could not be read (invalid type: null, expected a boolean";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
  EXPECT_NE(err.find("kept as " + kept[0].string()), std::string::npos) << err;
}

namespace {

// The first line from index `from` on that starts with `prefix`, read
// already or still to come.
std::optional<std::string> line_after(test::Child& c, size_t from, const std::string& prefix,
                                      std::chrono::milliseconds limit = 10s) {
  // An earlier wait for another prefix may have read past the wanted line, so the lines kept are
  // searched before new ones are awaited. Callers take `from` before the action they test;
  // otherwise an older line with the same prefix would match.
  for (size_t i = from; i < c.lines().size(); ++i)
    if (c.lines()[i].starts_with(prefix)) return c.lines()[i];
  return c.wait_for(prefix, limit);
}

// Runs the test phone to its end and returns its output. Reading stops when the output closes or
// stays silent for 15 seconds, so a caller continues only after the phone's visit is over.
std::vector<std::string> run_phone(const std::vector<std::string>& argv) {
  test::Child phone(argv);
  std::vector<std::string> out;
  while (auto l = phone.read_line(15s)) out.push_back(*l);
  phone.wait(15s);
  return out;
}

// Gives 0 when the field is missing, which the polling caller treats like "no sound yet".
uint64_t audio_bytes_of(const std::string& stats) {
  std::smatch m;
  if (!std::regex_search(stats, m, std::regex("audio_bytes=([0-9]+)"))) return 0;
  return std::stoull(m[1]);
}

}  // namespace

// The program on one host of a private link, with a test camera beside it
// and the link's multicast DNS daemon; a phone on the other host. Every kind
// of console line comes from this one real run.
TEST(Headless, EveryConsoleLineOfARealRun) {
  test::MdnsLab lab;
  if (lab.refused()) GTEST_SKIP() << "network namespaces not available: " << *lab.refused();
  test::TempDir home, prog;
  // The camera library is looked for beside the program's own file.
  const fs::path exe = fs::path(prog.path()) / "tamsorin";
  fs::copy_file(test::build_path("tamsorin"), exe);
  const fs::path cam = test::build_path("tests/softcam/softcam.so");
  const bool with_cam = fs::exists(cam);
  if (with_cam) {
    fs::create_directories(fs::path(prog.path()) / "softcam");
    fs::copy_file(cam, fs::path(prog.path()) / "softcam" / "softcam.so");
  }
  const fs::path folder = fs::path(home.path()) / ".config" / "Tamsorin";
  fs::create_directories(folder);
  std::ofstream(folder / "settings.json") << R"({"pc_name": "Den \"PC\""})";

  test::Child pc(lab.on_pc({exe.string(), "--headless"}), {{"HOME", home.path()},
                                                           {"XDG_CONFIG_HOME", home.path() + "/.config"},
                                                           {"XDG_DOWNLOAD_DIR", home.path() + "/dl"},
                                                           {"TAMSORIN_LOG", "warn"},
                                                           {"DBUS_SYSTEM_BUS_ADDRESS", lab.bus_address()}});

  // The connect data, in this order; only the camera thread may speak
  // before or between them.
  auto next = [&] {
    auto l = pc.read_line();
    while (l && l->starts_with("VCAM ")) l = pc.read_line();
    return l;
  };
  auto port_line = next();
  auto pin_line = next();
  auto qr_line = next();
  ASSERT_TRUE(port_line && pin_line && qr_line) << pc.stderr_text();
  ASSERT_TRUE(std::regex_match(*port_line, std::regex("PORT [0-9]+"))) << *port_line;
  ASSERT_TRUE(std::regex_match(*pin_line, std::regex("PIN [0-9]{6}"))) << *pin_line;
  const std::string port = port_line->substr(5), pin = pin_line->substr(4);
  EXPECT_EQ(*qr_line, "QR tamsorin://connect?h=" + lab.pc_ip() + "&p=" + port + "&k=" + pin + "&n=Den%20%22PC%22");

  if (with_cam) {
    EXPECT_EQ(line_after(pc, 0, "VCAM "), std::optional<std::string>("VCAM 1280x720"));
  }
  auto stats = pc.wait_for("STATS ", 5s);
  ASSERT_TRUE(stats);
  EXPECT_TRUE(
      std::regex_match(*stats, std::regex(with_cam ? "STATS frames=[0-9]+ [0-9]+x[0-9]+ dropped=0 previews=[0-9]+ "
                                                     "audio_bytes=0 vcam=Some\\(\".+\"\\) err=None"
                                                   : "STATS frames=[0-9]+ [0-9]+x[0-9]+ dropped=0 previews=[0-9]+ "
                                                     "audio_bytes=0 vcam=.* err=.*")))
      << *stats;

  pc.write("text too early\n");
  EXPECT_EQ(pc.wait_for("CMD "), std::optional<std::string>(R"(CMD text too early -> Err("not_connected"))"));

  // A wrong PIN from the other host reaches the console as a toast.
  const std::string phone = test::build_path("testphone");
  const std::string wrong = pin == "000000" ? "111111" : "000000";
  size_t mark = pc.lines().size();
  run_phone(lab.on_phone(
      {phone, lab.pc_ip(), port, "--id", "phone-e2e", "--name", "E2E", "--pin", wrong, "--seconds", "0.3"}));
  EXPECT_EQ(line_after(pc, mark, "TOAST "), std::optional<std::string>("TOAST E2E entered a wrong PIN"));

  // A media session: its record, the phone's status, microphone bytes, its end.
  mark = pc.lines().size();
  run_phone(lab.on_phone({phone, lab.pc_ip(), port, "--id", "phone-e2e", "--name", "E2E", "--pin", pin, "--config",
                          R"({"video":{"enabled":false},"mic":{"enabled":true}})", "--status",
                          R"({"charging":true,"battery":50})", "--mic-seconds", "0.2", "--seconds", "1.5"}));
  auto session = line_after(pc, mark, "SESSION {");
  ASSERT_TRUE(session);
  auto record = nlohmann::json::parse(session->substr(8), nullptr, false);
  ASSERT_TRUE(record.is_object()) << *session;
  EXPECT_EQ(record["device_name"], "E2E");
  EXPECT_EQ(record["address"], lab.phone_ip());
  EXPECT_EQ(line_after(pc, mark, "STATUS "), std::optional<std::string>(R"(STATUS {"battery":50,"charging":true})"));
  EXPECT_TRUE(line_after(pc, mark, "SESSION null"));
  uint64_t audio = 0;
  for (int i = 0; i < 5 && audio == 0; ++i)
    if (auto s = pc.wait_for("STATS ", 3s)) audio = audio_bytes_of(*s);
  EXPECT_GT(audio, 0u);

  // A transfer connection from the now trusted phone: link events, a text
  // with quotes and a backslash, a path that names nothing.
  mark = pc.lines().size();
  test::Child xfer(
      lab.on_phone({phone, lab.pc_ip(), port, "--id", "phone-e2e", "--purpose", "transfer", "--seconds", "3"}));
  ASSERT_TRUE(line_after(pc, mark, R"(TRANSFER {"connected":true,"kind":"link"})"));
  pc.write("  text say \"hi\" \\ there  \n");
  EXPECT_EQ(line_after(pc, mark, "CMD "), std::optional<std::string>(R"(CMD text say "hi" \ there -> Ok(""))"));
  auto message = line_after(pc, mark, R"(TRANSFER {"kind":"message")");
  ASSERT_TRUE(message);
  EXPECT_NE(message->find(R"("text":"say \"hi\" \\ there")"), std::string::npos) << *message;
  mark = pc.lines().size();
  pc.write("send C:\\Users\\me\\file \"x\".txt\n");
  EXPECT_EQ(line_after(pc, mark, "CMD "),
            std::optional<std::string>(R"(CMD send C:\Users\me\file "x".txt -> Err("nothing_to_send"))"));
  xfer.wait(15s);
  EXPECT_TRUE(line_after(pc, mark, R"(TRANSFER {"connected":false,"kind":"link"})"));

  // Without input the statistics go on.
  pc.close_stdin();
  mark = pc.lines().size();
  ASSERT_TRUE(pc.wait_for("STATS ", 3s));
  ASSERT_TRUE(pc.wait_for("STATS ", 3s));

  // Nothing but the console's own forms ever reached standard output.
  const std::regex forms("(PORT|PIN|QR|VCAM|STATS|SESSION|STATUS|TOAST|TRANSFER|CMD) .*");
  for (const auto& l : pc.lines()) EXPECT_TRUE(std::regex_match(l, forms)) << l;
  pc.kill();
  pc.wait();
}

// The shell stands between test and program. `true` exits at once with 0, so without pipefail the
// pipeline would report success whatever the program did.
TEST(Headless, StatisticsThatCannotBeWrittenEndTheRun) {
  test::TempDir home;
  // The reader of standard output goes away at once.
  test::Child sh({"bash", "-c", "set -o pipefail; \"$0\" --headless | true", test::build_path("tamsorin")},
                 {{"HOME", home.path()},
                  {"XDG_CONFIG_HOME", home.path() + "/.config"},
                  {"TAMSORIN_LOG", "error"},
                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
  auto st = sh.wait(10s);
  ASSERT_TRUE(st) << "the run did not end";
  // The exit status is the shell's, and it would be nonzero even if a signal had killed the
  // program. The message on standard error shows that the program noticed the failed write itself.
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0);
  EXPECT_NE(sh.stderr_text().find("stdout"), std::string::npos) << sh.stderr_text();
}
