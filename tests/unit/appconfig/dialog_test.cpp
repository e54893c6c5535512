// The file and folder pickers shown over the window from a pool thread,
// answered with the keyboard as a user would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "private_display.h"
#include "support/process.h"
#include "window_host.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// "picking" is reported before the call, so the test knows the page runs and a picker is about to
// open. The answer comes back as one line of JSON, such as picked ["/dir/a.txt"].
constexpr const char* kPickJs = R"JS(
const b = window.appBridge;
(async () => {
  await b.invoke('report', { line: 'picking' });
  const paths = await b.invoke('pick');
  await b.invoke('report', { line: 'picked ' + JSON.stringify(paths) });
})();
)JS";

// One round with a picker: what is asked for, the keys typed into it, and the paths that must come
// back. An empty `keys` means that no picker is expected to appear.
struct PickCase {
  fw::PickKind kind;
  std::vector<std::vector<std::string>> keys;  // xdotool commands, one after another
  std::vector<std::string> expected;           // relative to the start folder; "." for itself
  bool on_gtk_thread = false;                  // asked for where waiting would hang the window
};

// Waits until the picker with this title is mapped and has the keyboard's
// focus, so that keys typed next reach it.
bool wait_for_picker(const std::string& display, const std::string& title) {
  // xdotool chains its commands: `search --sync` blocks until a visible window matches, and %1
  // hands the first match to windowfocus. The anchors make the title match as a whole. `timeout`
  // ends the search after 20 seconds, inside the 30 allowed below.
  test::Child search({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$",
                      "windowfocus", "--sync", "%1"},
                     {{"DISPLAY", display}});
  auto status = search.wait(30s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Shared body of the single-picker tests. Skips and fatal assertions return from this function
// only, so a test should do nothing more after calling it.
void run_case(const PickCase& c) {
  test::PrivateDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "no X server could be started";
  test::TempDir dir;
  std::ofstream(dir.path() + "/a.txt") << "a";
  fs::create_directories(dir.path() + "/sub");
  const std::string start = dir.path();
  const fw::PickKind kind = c.kind;
  const bool on_gtk = c.on_gtk_thread;
  // The handler captures copies of the start folder and the kind, and the pool job copies them
  // again together with `reply`, since that job goes on after the handler has returned.
  test::WindowHost host(
      {{"/index.html", "<!doctype html><script src=\"p.js\"></script>"}, {"/p.js", kPickJs}},
      [start, kind, on_gtk](const fw::AppHandle& app, const std::string& cmd, const nlohmann::json&, fw::Reply reply) {
        if (cmd != "pick") return reply(Error("unknown"));
        if (on_gtk) return reply(nlohmann::json(app.pick(kind, start)));
        // pick() blocks until the user answers, so it runs on a pool thread and the window's own
        // thread stays free to show the picker and take the keys.
        app.pool().spawn([app, start, kind, reply] { reply(nlohmann::json(app.pick(kind, start))); });
      },
      {{"DISPLAY", display.name()}, {"GSETTINGS_BACKEND", "memory"}});
  ASSERT_TRUE(host.wait_for("picking", 30s));
  // Keys typed before the picker has the focus would go elsewhere, so the first one waits for it.
  if (!c.keys.empty()) {
    ASSERT_TRUE(wait_for_picker(display.name(), kind == fw::PickKind::Folder ? "Choose a folder" : "Choose files"));
  }
  for (const auto& k : c.keys) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), k.begin(), k.end());
    // Each command is an xdotool run of its own, finished before the next. The pause after it
    // gives the picker time to act, for example to open its location field before a name is typed.
    test::Child key(argv, {{"DISPLAY", display.name()}});
    key.wait(10s);
    std::this_thread::sleep_for(400ms);
  }
  auto picked = host.wait_for("picked ", 15s);
  ASSERT_TRUE(picked);
  std::vector<std::string> expected;
  for (const auto& e : c.expected) expected.push_back(e == "." ? start : start + "/" + e);
  // substr(7) drops "picked ", which is seven characters long. An empty `expected` compares as the
  // empty array [].
  EXPECT_EQ(nlohmann::json::parse(picked->substr(7)), nlohmann::json(expected));
}

}  // namespace

TEST(Dialogs, AChosenFileComesBackAsItsPath) {
  // Ctrl+L opens the picker's location field, where a bare name is taken relative to the folder
  // shown, here the start folder.
  run_case(
      {fw::PickKind::Files, {{"key", "ctrl+l"}, {"type", "--delay", "30", "a.txt"}, {"key", "Return"}}, {"a.txt"}});
}

TEST(Dialogs, ACancelledPickerGivesNothing) { run_case({fw::PickKind::Files, {{"key", "Escape"}}, {}}); }

// The name is typed with a trailing slash, but the path must come back without one.
TEST(Dialogs, AFolderPickerGivesTheFolder) {
  run_case({fw::PickKind::Folder, {{"key", "ctrl+l"}, {"type", "--delay", "30", "sub/"}, {"key", "Return"}}, {"sub"}});
}

// No keys are sent, so the empty answer has to come by itself. A hung window would show as no
// "picked" line within 15 seconds.
TEST(Dialogs, APickerAskedForOnTheWindowsThreadIsRefusedNotHung) { run_case({fw::PickKind::Files, {}, {}, true}); }

TEST(Dialogs, APickerHasItsTitleAndStartsAtHomeThenWhereTheLastChoiceWas) {
  test::PrivateDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "no X server could be started";
  test::TempDir home;
  fs::create_directories(home.path() + "/sub");
  std::ofstream(home.path() + "/sub/b.txt") << "b";
  // A decoy with the same name as the file in sub/. If the second picker opened at the home again,
  // typing "b.txt" would choose this one and the last check would fail.
  std::ofstream(home.path() + "/b.txt") << "not this one";
  constexpr const char* kTwice = R"JS(
const b = window.appBridge;
(async () => {
  for (const n of [1, 2]) {
    await b.invoke('report', { line: 'picking ' + n });
    const paths = await b.invoke('pick');
    await b.invoke('report', { line: 'picked ' + JSON.stringify(paths) });
  }
})();
)JS";
  test::WindowHost host({{"/index.html", "<!doctype html><script src=\"p.js\"></script>"}, {"/p.js", kTwice}},
                        [](const fw::AppHandle& app, const std::string& cmd, const nlohmann::json&, fw::Reply reply) {
                          if (cmd != "pick") return reply(Error("unknown"));
                          // No start folder is passed, so the picker has to find its own; HOME
                          // below points it at the temporary folder.
                          app.pool().spawn([app, reply] { reply(nlohmann::json(app.pick(fw::PickKind::Files))); });
                        },
                        {{"DISPLAY", display.name()}, {"GSETTINGS_BACKEND", "memory"}, {"HOME", home.path()}});
  // Enters a name in the picker that has the focus, so wait_for_picker() must have succeeded
  // before each call.
  auto type = [&](const std::string& name) {
    for (std::vector<std::string> k :
         {std::vector<std::string>{"key", "ctrl+l"}, {"type", "--delay", "30", name}, {"key", "Return"}}) {
      k.insert(k.begin(), "xdotool");
      test::Child key(k, {{"DISPLAY", display.name()}});
      key.wait(10s);
      std::this_thread::sleep_for(400ms);
    }
  };
  ASSERT_TRUE(host.wait_for("picking 1", 30s));
  ASSERT_TRUE(wait_for_picker(display.name(), "Choose files")) << "no picker titled \"Choose files\"";
  // A typed name is taken from the folder the picker shows: the home first,
  // then the folder of the last choice.
  type("sub/b.txt");
  auto first = host.wait_for("picked ", 15s);
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(first->substr(7)), nlohmann::json({home.path() + "/sub/b.txt"}));
  ASSERT_TRUE(host.wait_for("picking 2", 10s));
  ASSERT_TRUE(wait_for_picker(display.name(), "Choose files"));
  // The same file as before, now by its bare name, which works only if the picker opened in sub/.
  type("b.txt");
  auto second = host.wait_for("picked ", 15s);
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(second->substr(7)), nlohmann::json({home.path() + "/sub/b.txt"}));
}
