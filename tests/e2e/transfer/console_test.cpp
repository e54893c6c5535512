// The headless console's "text" and "send" commands: the line rules in
// process, and the real program driven through its standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "lib/headless_console.h"
#include "phone/test_phone.h"
#include "support/process.h"
#include "transfer/transfer_state.h"
#include "unit/transfer/transfer_testing.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the loop on this thread over a fixed text. The end of the text ends the loop, so the result
// holds its answers in the order of the input lines.
std::vector<std::string> run_console(const std::shared_ptr<AppState>& state, const std::string& input) {
  std::istringstream in(input);
  std::vector<std::string> out;
  headless_stdin_loop(state, in, [&](const std::string& line) { out.push_back(line); });
  return out;
}

TEST(HeadlessConsole, LineRules) {
  test::TempDir dir;
  test::StateWithLog s;
  // The space and the quotes in the name check that "send" takes the rest of the line as one path,
  // without any quoting rules.
  const std::string file = dir.path() + "/file \"q\".txt";
  std::ofstream(file) << "x";
  // Without a link.
  EXPECT_EQ(run_console(s.state, "text hello\n  send /nowhere  \n"),
            (std::vector<std::string>{R"(CMD text hello -> Err("not_connected"))",
                                      R"(CMD send /nowhere -> Err("not_connected"))"}));
  auto [tx, rx] = make_channel<Packet>(kLinkQueue);
  {
    // Filling link_slot by hand makes the console see a link without a real connection. The lock
    // covers the slot while it is set, and the braces release it before the console runs.
    std::lock_guard lk(s.state->transfers.link_mu);
    s.state->transfers.link_slot = TransferLink{tx, Socket(), std::make_shared<std::atomic<bool>>(true)};
  }
  const std::string input =
      "text hello\n"
      "  text hello  \r\n"
      "text   hi\n"
      "text    \n"
      "Text hello\ntext\nsendfile\nhello\ntext\thello\n\n     \n"
      "send /no/such/path\n"
      "send " +
      file + "\n";
  // Thirteen lines go in and five are answered: three texts and two sends. The other eight, such
  // as "Text hello" or "text" with a tab after it, give no output at all, not even an error.
  auto out = run_console(s.state, input);
  // "text" followed only by spaces trims to 4 bytes and is ignored like the
  // other malformed lines.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], R"(CMD text hello -> Ok(""))");
  // Spaces around the line and the carriage return are cut off before the command is echoed, so
  // this equals the first answer.
  EXPECT_EQ(out[1], R"(CMD text hello -> Ok(""))");
  EXPECT_EQ(out[2], R"(CMD text   hi -> Ok(""))");
  EXPECT_EQ(out[3], R"(CMD send /no/such/path -> Err("nothing_to_send"))");
  EXPECT_TRUE(std::regex_match(out[4], std::regex("CMD send .*file \"q\"\\.txt -> Ok\\(\"out-[0-9]+-[0-9]+\"\\)")))
      << out[4];
  // The newest text is at the front. The echo above keeps the three spaces of "text   hi", while
  // the stored text has lost them.
  EXPECT_EQ(s.state->transfers.history[0].text, "hi");
  // A line that is not UTF-8 ends the loop.
  EXPECT_TRUE(run_console(s.state, "\xff\xfe\ntext after\n").empty());
}

TEST(HeadlessConsole, RealProgramSendsAndReceives) {
  test::TempDir home;
  // The test does not create this folder; the program has to do so when the first file arrives.
  const fs::path downloads = fs::path(home.path()) / "dl";
  const fs::path outgoing = fs::path(home.path()) / "out.txt";
  std::ofstream(outgoing) << "from the console";
  // The environment keeps settings and downloads inside the temporary home, and the bus address
  // names a socket that does not exist, so the run does not depend on the machine's system bus.
  test::Child child({test::build_path("tamsorin"), "--headless"},
                    {{"HOME", home.path()},
                     {"XDG_CONFIG_HOME", home.path() + "/.config"},
                     {"XDG_DOWNLOAD_DIR", downloads.string()},
                     {"TAMSORIN_LOG", "warn"},
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
  auto port_line = child.wait_for("PORT ");
  ASSERT_TRUE(port_line) << child.stderr_text();
  const auto port = static_cast<uint16_t>(std::stoi(port_line->substr(5)));

  // No phone has connected yet. Waiting for the answer before connecting one keeps the expected
  // error independent of timing.
  child.write("text too early\n");
  EXPECT_EQ(child.wait_for("CMD "), std::optional<std::string>(R"(CMD text too early -> Err("not_connected"))"));

  auto phone = test::TestPhone::connect("127.0.0.1", port);
  ASSERT_TRUE(phone.ok());
  ASSERT_TRUE(phone->hello({{"purpose", "transfer"}, {"device_id", "p9"}}).ok());
  ASSERT_TRUE(phone->read_reply().ok());
  // The handshake reply alone does not show that the console can send. This line does, so the text
  // below waits for it.
  EXPECT_EQ(child.wait_for("TRANSFER {\"connected\""),
            std::optional<std::string>(R"(TRANSFER {"connected":true,"kind":"link"})"));

  child.write("text hello phone\n");
  auto text = phone->read_kind(PacketKind::TEXT);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(test::payload_text(*text), R"({"text":"hello phone"})");
  EXPECT_EQ(child.wait_for("CMD "), std::optional<std::string>(R"(CMD text hello phone -> Ok(""))"));

  child.write("send " + outgoing.string() + "\n");
  auto header = phone->read_kind(PacketKind::FILE_HEADER);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ((*test::payload_json(*header))["path"], "out.txt");
  auto data = phone->read_kind(PacketKind::FILE_DATA);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(test::payload_text(*data), "from the console");
  auto cmd = child.wait_for("CMD send");
  ASSERT_TRUE(cmd);
  // This is the first send the program accepts, and the pattern fixes the last number of its id at
  // 0; LineRules allows any number there.
  EXPECT_TRUE(std::regex_match(*cmd, std::regex("CMD send .*out\\.txt -> Ok\\(\"out-[0-9]+-0\"\\)"))) << *cmd;

  // And a file from the phone lands in the download folder's Tamsorin.
  ASSERT_TRUE(
      phone->send_json(PacketKind::FILE_HEADER, {{"id", "f"}, {"batch", "b"}, {"path", "x/y.txt"}, {"size", 2}}).ok());
  ASSERT_TRUE(phone->send(PacketKind::FILE_DATA, {'o', 'k'}).ok());
  ASSERT_TRUE(phone->send_json(PacketKind::FILE_END, {{"id", "f"}}).ok());
  // The toast names the top folder "x" and not the file. Waiting for it first means that y.txt is
  // complete when it is read below.
  EXPECT_EQ(child.wait_for("TOAST "), std::optional<std::string>("TOAST Received x"));
  std::ifstream got(downloads / "Tamsorin" / "x" / "y.txt");
  std::string content((std::istreambuf_iterator<char>(got)), {});
  EXPECT_EQ(content, "ok");
  child.kill();
  child.wait();
}

}  // namespace
}  // namespace tamsorin
