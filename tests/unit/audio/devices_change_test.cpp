// What the audio layer tells of devices changing in a sound server of the
// test's own: the watch hears sinks come and go and a new default output, a
// running stream whose device goes says so once, and a capture knows when it
// no longer records the default output.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "audio/audio.h"
#include "support/process.h"
#include "support/pulse_server.h"

using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

// Counts calls of a callback and waits for the next one.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;

  std::function<void()> callback() {
    return [this] {
      {
        std::lock_guard lk(mu);
        ++n;
      }
      cv.notify_all();
    };
  }
  int count() {
    std::lock_guard lk(mu);
    return n;
  }
  // True when the count passes `seen` within `limit`.
  bool after(int seen, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return n > seen; });
  }
};

std::string module_of(const test::PulseServer& pa, const std::string& key) {
  auto list = pa.run({"pactl", "list", "short", "modules"}).value_or("");
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(at, end - at);
    if (line.find(key) != std::string::npos) return line.substr(0, line.find('\t'));
    at = end + 1;
  }
  return "";
}

}  // namespace

TEST(DeviceWatch, HearsSinksComeAndGoAndANewDefault) {
  TAMSORIN_NEED_PULSE(pa);
  Calls calls;
  auto watch = watch_output_devices(calls.callback());
  ASSERT_TRUE(watch) << watch.error().message();
  // Once when the server has heard it: what changed before is told too.
  ASSERT_TRUE(calls.after(0)) << "no call once the watch began";

  const std::pair<const char*, std::vector<std::string>> steps[] = {
      {"a sink comes", {"pactl", "load-module", "module-null-sink", "sink_name=headset norewinds=1"}},
      {"another default", {"pactl", "set-default-sink", "headset"}},
      {"the default goes", {"pactl", "unload-module", "@headset@"}},
  };
  for (const auto& [what, argv] : steps) {
    SCOPED_TRACE(what);
    std::vector<std::string> cmd = argv;
    if (cmd.back() == "@headset@") cmd.back() = module_of(*pa, "sink_name=headset");
    const int seen = calls.count();
    ASSERT_TRUE(pa->run(cmd));
    EXPECT_TRUE(calls.after(seen));
  }
  watch->reset();  // returns with the watch's thread ended
}

TEST(DeviceWatch, AServerThatIsNotThereYetIsLookedForAgain) {
  test::TempDir dir;
  const std::string socket = dir.path() + "/native";
  const char* outer = std::getenv("PULSE_SERVER");
  const std::string saved = outer ? outer : "";
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  Calls calls;
  auto watch = watch_output_devices(calls.callback());
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_EQ(calls.count(), 0);

  // The server comes after the watch began.
  std::ofstream(dir.path() + "/late.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket
                                          << "\nload-module module-null-sink sink_name=speakers\n";
  for (const char* sub : {"/run", "/state", "/home"}) std::filesystem::create_directories(dir.path() + sub);
  test::Child server({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
                      "--log-target=file:" + dir.path() + "/pa.log", "-F", dir.path() + "/late.pa"},
                     {{"PULSE_RUNTIME_PATH", dir.path() + "/run"},
                      {"PULSE_STATE_PATH", dir.path() + "/state"},
                      {"HOME", dir.path() + "/home"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  const bool heard = calls.after(0, 10s);
  watch->reset();
  server.kill(SIGTERM);
  server.wait(5s);
  if (outer)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
  EXPECT_TRUE(heard) << "the watch never found the server that came late";
}

// The capture records "Speakers"; it stays current while they are the
// default, and not once another output is chosen or the speakers go.
TEST(SpeakerCapture, KnowsWhenItNoLongerRecordsTheDefaultOutput) {
  TAMSORIN_NEED_PULSE(pa);
  Calls ended;
  auto capture = start_speaker_capture(false, [](std::vector<uint8_t>) {}, ended.callback());
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_TRUE((*capture)->current());
  ASSERT_TRUE(pa->run({"pactl", "load-module", "module-null-sink", "sink_name=headset norewinds=1"}));
  EXPECT_TRUE((*capture)->current()) << "a sink beside it is not the default";
  ASSERT_TRUE(pa->run({"pactl", "set-default-sink", "headset"}));
  EXPECT_FALSE((*capture)->current());
  ASSERT_TRUE(pa->run({"pactl", "set-default-sink", "speakers"}));
  EXPECT_TRUE((*capture)->current());
  EXPECT_EQ(ended.count(), 0);

  ASSERT_TRUE(pa->run({"pactl", "unload-module", module_of(*pa, "sink_name=speakers")}));
  EXPECT_TRUE(ended.after(0)) << "the stream's end was not told";
  EXPECT_FALSE((*capture)->current());
}

// The microphone plays into the cable; the cable removed, it says so once.
TEST(VirtualMic, SaysWhenTheCableGoesAway) {
  TAMSORIN_NEED_PULSE(pa);
  Calls ended;
  auto mic = start_virtual_mic(48000, 1, ended.callback());
  ASSERT_TRUE(mic) << mic.error().message();
  EXPECT_FALSE((*mic)->ended());
  ASSERT_TRUE(pa->run({"pactl", "unload-module", module_of(*pa, "source_name=CABLE_Output")}));
  ASSERT_TRUE(pa->run({"pactl", "unload-module", module_of(*pa, "sink_name=CABLE_Input")}));
  EXPECT_TRUE(ended.after(0));
  EXPECT_TRUE((*mic)->ended());
  EXPECT_EQ(ended.count(), 1);
}
