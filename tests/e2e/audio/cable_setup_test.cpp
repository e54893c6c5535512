// The audio cable made, kept and removed through the window's commands, and by
// scripts/cable, in a sound server of the test's own; the start-up files land
// in a private home.
#include "audio/cable_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "audio/audio.h"
#include "lib/commands.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "unit/lib/commands_fixture.h"

using namespace tamsorin;
namespace fs = std::filesystem;

namespace {

// A file that is missing or can't be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stands in for the window: commands go through the same invoke_handler with a test core and fake
// services, and the start-up files land under config().
struct Window {
  test::TestCore core;
  test::FakeServices services;

  // Turns the callback answer into a return value. `done` is captured by reference, which holds
  // because this function doesn't return before the answer is there. The handler must answer
  // exactly once: a second set_value would throw, and with no answer get() would wait forever.
  Result<nlohmann::json> call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    std::promise<Result<nlohmann::json>> done;
    auto answer = done.get_future();
    invoke_handler(core.core, services, cmd, args, [&](Result<nlohmann::json> r) { done.set_value(std::move(r)); });
    services.join();
    return answer.get();
  }
  // If get_state fails this is null, so a check on one of its fields fails in the test.
  nlohmann::json audio() {
    auto st = call("get_state");
    return st ? (*st)["audio"] : nlohmann::json();
  }
  fs::path config() const { return core.home.config(); }
};

// The server's modules that make a device of the cable, as "name args" lines.
std::vector<std::string> cable_modules_in(const test::PulseServer& server) {
  std::vector<std::string> out;
  std::istringstream in(server.run({"pactl", "list", "short", "modules"}).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // A line reads "number, tab, name, tab, args". The number is dropped because the server gives
    // a new one at each load, which leaves text that can be compared with definition_lines().
    if (std::regex_search(line, m, std::regex("^[0-9]+\t([^\t]+)\t([^\t]*)")) &&
        (m[2].str().find("sink_name=CABLE_Input") != std::string::npos ||
         m[2].str().find("source_name=CABLE_Output") != std::string::npos))
      out.push_back(m[1].str() + " " + m[2].str());
  }
  return out;
}

// The same "name args" form as cable_modules_in, so the two lists compare directly, order
// included.
std::vector<std::string> definition_lines() {
  std::vector<std::string> out;
  for (const auto& m : cable_modules()) out.push_back(m.name + " " + m.args);
  return out;
}

}  // namespace

TEST(AudioCable, TheDefinitionIsTheTwoDevicesOfTheCable) {
  const auto& mods = cable_modules();
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].name, "module-null-sink");
  EXPECT_EQ(mods[0].key(), "sink_name=CABLE_Input");
  EXPECT_NE(mods[0].args.find("sink_properties=\"device.description='CABLE Input' priority.session=-2147483648\""),
            std::string::npos);
  EXPECT_EQ(mods[1].name, "module-remap-source");
  EXPECT_EQ(mods[1].key(), "source_name=CABLE_Output");
  EXPECT_NE(mods[1].args.find("master=CABLE_Input.monitor"), std::string::npos);
  EXPECT_NE(mods[1].args.find("source_properties=\"device.description='CABLE Output' priority.session=-2147483648\""),
            std::string::npos);
  EXPECT_EQ(server_kind("pulseaudio"), SoundServer::PulseAudio);
  EXPECT_EQ(server_kind("PulseAudio (on PipeWire 0.3.65)"), SoundServer::PipeWire);
}

TEST(AudioCable, MadeKeptAndRemovedFromTheWindow) {
  TAMSORIN_NEED_PULSE(server);
  Window w;
  // The private server starts with the cable, made from the same lines.
  auto st = w.call("cable_state");
  ASSERT_TRUE(st) << st.error().full();
  EXPECT_EQ(*st, (nlohmann::json{{"made", true}, {"kept", false}, {"server", "pulseaudio"}}));

  st = w.call("remove_cable");
  ASSERT_TRUE(st) << st.error().full();
  EXPECT_EQ((*st)["made"], false);
  EXPECT_TRUE(cable_modules_in(*server).empty());
  EXPECT_EQ(w.audio()["mic_ready"], false);
  EXPECT_EQ(w.audio()["mic_fix"], "win_vbcable");

  // Made for this log-in only: the status turns, and no start-up file is written.
  st = w.call("make_cable", {{"keep", false}});
  ASSERT_TRUE(st) << st.error().full();
  EXPECT_EQ(*st, (nlohmann::json{{"made", true}, {"kept", false}, {"server", "pulseaudio"}}));
  EXPECT_EQ(cable_modules_in(*server), definition_lines());
  EXPECT_EQ(w.audio()["mic_ready"], true);
  // rfind with position 0 tests for a prefix, so whatever follows the device name is left open.
  EXPECT_EQ(w.audio()["mic_detail"].get<std::string>().rfind("Playing into \"CABLE Input\"", 0), 0u) << w.audio();
  auto sources = server->run({"pactl", "list", "sources"}).value_or("");
  EXPECT_NE(sources.find("Description: CABLE Output"), std::string::npos);
  EXPECT_FALSE(fs::exists(pulse_default_pa(w.config())));
  EXPECT_FALSE(fs::exists(pipewire_dropin(w.config())));

  // Kept: PulseAudio's start-up script of the user, starting from the system's;
  // asking again neither loads the cable twice nor writes it twice.
  ASSERT_TRUE(w.call("make_cable", {{"keep", true}}));
  st = w.call("make_cable", {{"keep", true}});
  ASSERT_TRUE(st) << st.error().full();
  EXPECT_EQ((*st)["kept"], true);
  EXPECT_EQ(cable_modules_in(*server).size(), 2u);
  const std::string pa = read_text(pulse_default_pa(w.config()));
  // PulseAudio reads the user's default.pa in place of the system's. Without the include on top,
  // keeping the cable would cost the user all the modules that the system script loads.
  EXPECT_EQ(pa.rfind(".include /etc/pulse/default.pa\n", 0), 0u) << pa;
  for (const auto& line : definition_lines()) {
    const std::string want = "load-module " + line + "\n";
    const auto first = pa.find(want);
    EXPECT_NE(first, std::string::npos) << pa;
    // The search goes on one character past the first hit, so it finds only a second copy.
    EXPECT_EQ(pa.find(want, first + 1), std::string::npos) << "written twice:\n" << pa;
  }
  EXPECT_FALSE(fs::exists(pipewire_dropin(w.config())));

  // Removed: out of the server and out of the start-up script, which was ours alone.
  st = w.call("remove_cable");
  ASSERT_TRUE(st) << st.error().full();
  EXPECT_EQ(*st, (nlohmann::json{{"made", false}, {"kept", false}, {"server", "pulseaudio"}}));
  EXPECT_TRUE(cable_modules_in(*server).empty());
  // Besides the include, the script held nothing but the cable's lines, so the whole file goes.
  EXPECT_FALSE(fs::exists(pulse_default_pa(w.config())));
  EXPECT_EQ(w.audio()["mic_ready"], false);

  // A removal with nothing to remove, and an argument of the wrong kind.
  EXPECT_TRUE(w.call("remove_cable"));
  auto bad = w.call("make_cable", {{"keep", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("keep"), std::string::npos);
  // `keep` has no default: leaving it out is refused, as the wrong type is.
  EXPECT_FALSE(w.call("make_cable"));
}

TEST(AudioCable, KeepingLeavesTheUsersOwnStartUpLinesAlone) {
  test::TempDir dir;
  const fs::path home = dir.path();
  const fs::path pa = pulse_default_pa(home);
  fs::create_directories(pa.parent_path());
  // The user's script already has the include, plus a module of their own, so keeping may only
  // append to it.
  const std::string own = ".include /etc/pulse/default.pa\nload-module module-echo-cancel\n";
  std::ofstream(pa) << own;
  ASSERT_TRUE(keep_cable(SoundServer::PulseAudio, home));
  // The second call must change nothing: a single forget_cable below has to bring back the exact
  // original text.
  ASSERT_TRUE(keep_cable(SoundServer::PulseAudio, home));
  EXPECT_TRUE(cable_kept(home));
  const std::string kept = read_text(pa);
  EXPECT_EQ(kept.rfind(own, 0), 0u) << kept;
  ASSERT_TRUE(forget_cable(home));
  // Compared byte for byte. Unlike the script in the test above, this file stays, because it holds
  // lines of the user's.
  EXPECT_EQ(read_text(pa), own);
  EXPECT_FALSE(cable_kept(home));

  // PipeWire's pulse layer: one drop-in whose commands carry the definition's lines.
  ASSERT_TRUE(keep_cable(SoundServer::PipeWire, home));
  const std::string dropin = read_text(pipewire_dropin(home));
  EXPECT_EQ(pipewire_dropin(home), home / "pipewire/pipewire-pulse.conf.d/tamsorin-cable.conf");
  EXPECT_NE(dropin.find("pulse.cmd = ["), std::string::npos);
  std::vector<std::string> args;
  // The args are a quoted string with escapes. The group takes either a plain character or a
  // backslash with the one after it, so an escaped quote inside the args doesn't end the match.
  std::regex entry(R"re(\{ cmd = "load-module" args = "((?:[^"\\]|\\.)*)" flags = \[ "nofail" \] \})re");
  // Each match is unescaped by dropping the backslash and keeping the character after it, so \"
  // becomes a plain quote and the text can equal the definition.
  for (std::sregex_iterator it(dropin.begin(), dropin.end(), entry), end; it != end; ++it)
    args.push_back(std::regex_replace((*it)[1].str(), std::regex(R"(\\(.))"), "$1"));
  EXPECT_EQ(args, definition_lines()) << dropin;
  EXPECT_TRUE(cable_kept(home));
  ASSERT_TRUE(forget_cable(home));
  EXPECT_FALSE(fs::exists(pipewire_dropin(home)));
  // The PulseAudio script was there all along, and neither keeping nor forgetting the PipeWire
  // drop-in touched it.
  EXPECT_EQ(read_text(pa), own);
}

TEST(AudioCable, TheScriptMakesTheSameCable) {
  TAMSORIN_NEED_PULSE(server);
  const std::string script = std::string(TAMSORIN_SOURCE_DIR) + "/scripts/cable";
  auto env = server->env();
  auto run = [&](std::vector<std::string> argv) {
    test::Child c(argv, env);
    // Takes the script's output until no more comes, so that it can't block on a full pipe before
    // it exits.
    while (c.read_line(std::chrono::seconds(10))) {
    }
    auto st = c.wait(std::chrono::seconds(10));
    // The exit status has a meaning only after a normal exit; a script ended by a signal counts as
    // failed.
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  };
  // The private server starts with the cable loaded. Removing it first makes sure that the modules
  // found below were made by the script.
  ASSERT_TRUE(run({script, "--remove"}));
  EXPECT_TRUE(cable_modules_in(*server).empty());
  ASSERT_TRUE(run({script}));
  EXPECT_EQ(cable_modules_in(*server), definition_lines());
  ASSERT_TRUE(run({script}));  // made already: nothing more
  EXPECT_EQ(cable_modules_in(*server).size(), 2u);
}

namespace {

std::string trim_line(std::optional<std::string> s) {
  std::string out = s.value_or("");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

DefaultDevices defaults_of(const test::PulseServer& server) {
  return {trim_line(server.run({"pactl", "get-default-sink"})), trim_line(server.run({"pactl", "get-default-source"}))};
}

// PipeWire's session manager chooses the defaults a moment after a device
// comes: a sink that must win is added and taken away again, and once both
// have been seen every earlier device has been weighed too.
void settle(const test::PulseServer& server) {
  auto index = trim_line(server.run({"pactl", "load-module", "module-null-sink",
                                     "sink_name=settle sink_properties=\"priority.session=2000000000\""}));
  ASSERT_FALSE(index.empty());
  auto wait_sink = [&](bool is_settle) {
    for (int i = 0; i < 200; ++i) {
      if ((defaults_of(server).sink == "settle") == is_settle) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  ASSERT_TRUE(wait_sink(true)) << "the session manager never chose the settling sink";
  ASSERT_TRUE(server.run({"pactl", "unload-module", index}));
  ASSERT_TRUE(wait_sink(false));
}

}  // namespace

// The cable never becomes the user's default output or input, and the PC's
// sound is never captured from it, which would send the phone its own
// microphone back. On both servers, with and without another output device.
TEST(AudioCable, NeverTakesTheDefaultsAndIsNeverCaptured) {
  struct Case {
    const char* what;
    bool pipewire;
    bool speakers;
  };
  for (const Case c : {Case{"PulseAudio with speakers", false, true}, Case{"PulseAudio alone", false, false},
                       Case{"PipeWire with speakers", true, true}, Case{"PipeWire alone", true, false}}) {
    SCOPED_TRACE(c.what);
    std::string why;
    auto server = test::PulseServer::start(
        why, {.speakers = c.speakers, .cable = false, .choose_defaults = false, .pipewire = c.pipewire});
    if (!server) GTEST_SKIP() << why;
    if (c.pipewire) settle(*server);
    const DefaultDevices before = defaults_of(*server);
    Window w;
    auto st = w.call("make_cable", {{"keep", false}});
    ASSERT_TRUE(st) << st.error().full();
    ASSERT_EQ((*st)["made"], true);
    if (c.pipewire) settle(*server);
    const DefaultDevices after = defaults_of(*server);
    const auto audio = w.audio();
    if (c.speakers) {
      EXPECT_EQ(before.sink, "speakers");
      EXPECT_EQ(after.sink, before.sink);
      EXPECT_EQ(after.source, before.source);
      EXPECT_EQ(audio["speaker_ready"], true) << audio;
      EXPECT_EQ(audio["speaker_detail"], "Capturing \"Speakers\"") << audio;
      auto capture = start_speaker_capture(false, [](std::vector<uint8_t>) {});
      ASSERT_TRUE(capture) << capture.error().full();
      EXPECT_EQ((*capture)->name(), "Speakers (loopback)");
    } else {
      // The only output device there is: the status says so, nothing is captured.
      ASSERT_EQ(after.sink, "CABLE_Input");
      EXPECT_EQ(audio["speaker_ready"], false) << audio;
      EXPECT_NE(audio["speaker_detail"].get<std::string>().find("the audio cable \"CABLE Input\""), std::string::npos)
          << audio;
      auto capture = start_speaker_capture(false, [](std::vector<uint8_t>) {});
      ASSERT_FALSE(capture);
      EXPECT_EQ(capture.error().message(), "the default output is the audio cable \"CABLE Input\"");
    }
    EXPECT_EQ(audio["mic_ready"], true) << audio;
  }
}

// scripts/cable puts the defaults back as the program does.
TEST(AudioCable, TheScriptKeepsTheDefaultsToo) {
  std::string why;
  auto server = test::PulseServer::start(why, {.speakers = true, .cable = false, .choose_defaults = false});
  if (!server) GTEST_SKIP() << why;
  const DefaultDevices before = defaults_of(*server);
  test::Child c({std::string(TAMSORIN_SOURCE_DIR) + "/scripts/cable"}, server->env());
  while (c.read_line(std::chrono::seconds(10))) {
  }
  auto st = c.wait(std::chrono::seconds(10));
  ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_EQ(cable_modules_in(*server), definition_lines());
  const DefaultDevices after = defaults_of(*server);
  EXPECT_EQ(after.sink, before.sink);
  EXPECT_EQ(after.source, before.source);
}
