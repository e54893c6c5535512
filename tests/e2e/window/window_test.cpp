// The real program's window as a user meets it, on an X server of the test's
// own with a session bus of its own: the page from the embedded files, the
// window's geometry, a second start and closing the window.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/window/glyphs.h"
#include "e2e/window/screen.h"
#include "e2e/window/stand_in_portal.h"
#include "support/process.h"
#include "unit/appconfig/private_display.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return test::run_output(argv, env);
}

std::string artifacts_dir() {
  const char* d = std::getenv("TAMSORIN_TEST_ARTIFACTS");
  // An empty variable counts as unset, and both lead to the folder in the source tree.
  std::string dir = d && *d ? d : std::string(TAMSORIN_SOURCE_DIR) + "/tests/artifacts";
  fs::create_directories(dir);
  return dir;
}

// The listening TCP sockets a process holds.
size_t listening_sockets(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // The error code keeps a process that has already gone from throwing; the loop then has nothing
  // to walk and the count is 0.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    std::string t = target.string();
    // A descriptor can close between the listing and the read, which sets ec, so such an entry is
    // passed over. For "socket:[12345]", 14 characters long, substr(8, 5) leaves the inode
    // "12345".
    if (!ec && t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
  }
  size_t n = 0;
  // This table covers IPv4 sockets of the whole network namespace, so the inodes gathered above
  // are what ties a row to the process.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line holds the column headings.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream s(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // The inode is the tenth field, so the nine before it have to be read in order to reach it.
    s >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // 0A is the kernel's code for the listening state; connected sockets of the same process are
    // left out.
    if (state == "0A" && inodes.count(inode)) ++n;
  }
  return n;
}

// Asks the window to close the way a window manager's close button does.
bool send_delete_window(const std::string& display, unsigned long window) {
  // Xlib is opened at run time and its functions are looked up by name, so a missing library or
  // symbol ends in false. The signatures below are written by hand and must match Xlib's, with
  // windows and atoms as unsigned long.
  void* x = dlopen("libX11.so.6", RTLD_NOW);
  if (!x) return false;
  using Display = void;
  auto open = reinterpret_cast<Display* (*)(const char*)>(dlsym(x, "XOpenDisplay"));
  auto atom = reinterpret_cast<unsigned long (*)(Display*, const char*, int)>(dlsym(x, "XInternAtom"));
  auto send = reinterpret_cast<int (*)(Display*, unsigned long, int, long, void*)>(dlsym(x, "XSendEvent"));
  auto flush = reinterpret_cast<int (*)(Display*)>(dlsym(x, "XFlush"));
  auto close = reinterpret_cast<int (*)(Display*)>(dlsym(x, "XCloseDisplay"));
  if (!open || !atom || !send || !flush || !close) return false;
  Display* d = open(display.c_str());
  if (!d) return false;
  // XClientMessageEvent, laid out as Xlib defines it.
  struct {
    // The order and types of these members matter, because the struct is copied byte for byte into
    // the event that Xlib reads.
    int type;
    unsigned long serial;
    int send_event;
    Display* display;
    unsigned long window;
    unsigned long message_type;
    int format;
    long data[5];
  } ev{};
  ev.type = 33;  // ClientMessage
  ev.window = window;
  // The last argument 0 makes the server create the atom if it doesn't exist yet.
  ev.message_type = atom(d, "WM_PROTOCOLS", 0);
  // Format 32 makes Xlib read the data as five longs, even where a long has 64 bits.
  ev.format = 32;
  ev.data[0] = static_cast<long>(atom(d, "WM_DELETE_WINDOW", 0));
  ev.data[1] = 0;  // CurrentTime
  // XSendEvent takes a pointer to the XEvent union, which is larger than this one event: 24 longs,
  // or 192 bytes with 64-bit longs, against 96 for ev. The zeroed buffer gives it the full size to
  // read.
  char buf[192] = {};
  static_assert(sizeof ev <= sizeof buf);
  std::memcpy(buf, &ev, sizeof ev);
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events it has selected.
  send(d, window, 0, 0, buf);
  flush(d);
  close(d);
  // True means the request was sent, not that the window obeyed; the caller has to watch the
  // process for that.
  return true;
}

struct Session {
  test::PrivateDisplay display;
  test::TempDir home;
  std::unique_ptr<test::Child> bus;
  std::map<std::string, std::string> env;

  Session() {
    // Without forking, the daemon stays our direct child, and the destructor's signal and wait
    // reach it. Its address goes to descriptor 1, where the next read picks it up.
    bus = std::make_unique<test::Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    // No address within 10 seconds becomes an empty string below, which makes ready() false and
    // lets a test skip.
    auto address = bus->read_line(10s);
    fs::create_directories(home.path() + "/run");
    // The runtime folder is expected to be open to its owner alone.
    fs::permissions(home.path() + "/run", fs::perms::owner_all);
    // The system bus address leads nowhere and GSettings stays in memory, so the machine's own
    // services and desktop settings don't decide the result. The log filter raises one module to
    // debug, and the tests search standard error for its lines.
    env = {{"DISPLAY", display.name()},
           {"DBUS_SESSION_BUS_ADDRESS", address.value_or("")},
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
           {"HOME", home.path()},
           {"XDG_CONFIG_HOME", home.path() + "/.config"},
           {"XDG_DATA_HOME", home.path() + "/.local/share"},
           {"XDG_RUNTIME_DIR", home.path() + "/run"},
           {"GSETTINGS_BACKEND", "memory"},
           {"NO_AT_BRIDGE", "1"},
           {"TAMSORIN_LOG", "warn,tamsorin_lib::framework=debug"}};
  }
  ~Session() {
    bus->kill(15);
    bus->wait();
  }
  bool ready() const { return !display.name().empty() && !env.at("DBUS_SESSION_BUS_ADDRESS").empty(); }

  // Two calls give two processes with the same display, bus and home, which the second-start test
  // depends on.
  std::unique_ptr<test::Child> start() {
    return std::make_unique<test::Child>(std::vector<std::string>{test::build_path("tamsorin")}, env);
  }

  // The program's top-level window, once it is mapped: xdotool waits for it.
  std::optional<unsigned long> window_of(pid_t pid) {
    for (int i = 0; i < 3; ++i) {  // each search waits up to 10 s
      std::string out = run({"timeout", "10", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                             std::to_string(pid), "--name", "^Tamsorin$"},
                            env);
      if (!out.empty()) return std::stoul(out.substr(0, out.find('\n')));
    }
    return std::nullopt;
  }
};

// A screenshot of the whole screen, kept among the artifacts and read back.
test::Shot shoot(const Session& s, const std::string& name) {
  const std::string png = artifacts_dir() + "/" + name + ".png";
  // The temporary TempDir lends just its unique path and ends with this statement. The picture
  // lies beside that path, not inside it, and so is removed by hand below.
  const std::string ppm = test::TempDir().path() + ".ppm";
  // The root window is captured, so positions in the shot are screen positions and callers add the
  // window's origin to them.
  run({"import", "-window", "root", png}, s.env);
  run({"convert", png, ppm}, s.env);
  auto shot = test::read_ppm(ppm);
  fs::remove(ppm);
  return shot;
}

// Screenshots until one shows what `ready` looks for (the page has drawn its
// answer), for up to `limit`; the last one either way.
test::Shot shoot_until(const Session& s, const std::string& name, const std::function<bool(const test::Shot&)>& ready,
                       std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  test::Shot shot = shoot(s, name);
  while (!(shot.ok() && ready(shot)) && std::chrono::steady_clock::now() < end) shot = shoot(s, name);
  return shot;
}

// The upper-left corner of a window on the screen.
std::pair<int, int> origin_of(const Session& s, unsigned long win) {
  std::string info = run({"xwininfo", "-id", std::to_string(win)}, s.env);
  std::smatch x, y;
  // Both lines must be found, otherwise the answer is {-1, -1}. A real position may be negative
  // too, hence the optional minus sign.
  if (!std::regex_search(info, x, std::regex("Absolute upper-left X: +(-?[0-9]+)")) ||
      !std::regex_search(info, y, std::regex("Absolute upper-left Y: +(-?[0-9]+)")))
    return {-1, -1};
  return {std::stoi(x[1].str()), std::stoi(y[1].str())};
}

// The introduction done, so that the pages themselves are what the window shows.
void skip_introduction(const Session& s) {
  fs::create_directories(s.env.at("XDG_CONFIG_HOME") + "/Tamsorin");
  // The stream is a temporary, so the file is closed and complete when this statement ends. Call
  // this before start(), so that the program finds it from the beginning.
  std::ofstream(s.env.at("XDG_CONFIG_HOME") + "/Tamsorin/settings.json") << R"({"onboarding_done": true})";
}

// The light scheme's text colour.
constexpr test::Rgb kInk{15, 23, 42};

// Looks at the text first and then sleeps, so a line that is already there returns at once. A
// limit of zero gives false without looking.
bool wait_for_text(test::Child& c, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (c.stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

TEST(WindowRun, OpensThePageFromTheEmbeddedFilesCentredAtItsSize) {
  Session s;
  if (!s.ready()) GTEST_SKIP() << "no X server or session bus";
  auto app = s.start();
  auto win = s.window_of(app->pid());
  ASSERT_TRUE(win) << app->stderr_text();
  // The page's first command went through the bridge and its answer came back.
  ASSERT_TRUE(wait_for_text(*app, "reply to get_state:", 30s)) << app->stderr_text();
  // The page draws its answer: the introduction's text appears in the window.
  auto [ox, oy] = origin_of(s, *win);
  const auto text_in_window = [&](const test::Shot& sh) { return sh.count_near(ox, oy, 1180, 760, kInk, 40); };
  const test::Shot shot = shoot_until(s, "window-main", [&](const test::Shot& sh) { return text_in_window(sh) > 500; });
  EXPECT_GT(text_in_window(shot), 500) << "the page drew nothing";
  EXPECT_TRUE(fs::exists(artifacts_dir() + "/window-main.png"));

  const std::string log = app->stderr_text();
  for (const char* key :
       {"as /index.html (200 text/html", "as /app.js (200 text/javascript", "as /styles.css (200",
        "as /logo.png (200 image/png", "as /fonts/plus-jakarta-sans-latin-wght-normal.woff2 (200 font/woff2"})
    EXPECT_NE(log.find(key), std::string::npos) << key;

  const std::string id = std::to_string(*win);
  std::string info = run({"xwininfo", "-id", id}, s.env);
  EXPECT_NE(info.find("Width: 1180"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 760"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left X:  370"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  160"), std::string::npos) << info;
  std::string props = run({"xprop", "-id", id, "WM_NORMAL_HINTS", "_NET_WM_ICON", "WM_NAME"}, s.env);
  EXPECT_NE(props.find("program specified minimum size: 940 by 640"), std::string::npos) << props;
  EXPECT_EQ(props.find("_NET_WM_ICON:  not found"), std::string::npos) << props.substr(0, 400);
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Tamsorin\""), std::string::npos) << props.substr(0, 400);
  app->kill();
}

TEST(WindowRun, ASecondStartBringsTheFirstForwardAndEnds) {
  Session s;
  if (!s.ready()) GTEST_SKIP() << "no X server or session bus";
  auto first = s.start();
  auto win = s.window_of(first->pid());
  ASSERT_TRUE(win) << first->stderr_text();
  ASSERT_TRUE(wait_for_text(*first, "reply to get_state:", 30s));
  // Taken as the baseline; the same count at the end shows that the second start added no listener
  // to the first process.
  EXPECT_EQ(listening_sockets(first->pid()), 1u);

  // Take the focus away from the window, then start again.
  std::string root = run({"xdotool", "search", "--maxdepth", "0", "--name", ""}, s.env);
  std::string root_info = run({"xwininfo", "-root"}, s.env);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(root_info, m, std::regex("Window id: (0x[0-9a-f]+)")));
  // xwininfo gives the id in hexadecimal and it is passed on in decimal: 0x1e7 becomes 487.
  run({"xdotool", "windowfocus", std::to_string(std::stoul(m[1].str(), nullptr, 16))}, s.env);
  std::string before = run({"xdotool", "getwindowfocus"}, s.env);
  // If the window still had the focus here, the focus check at the end would prove nothing.
  EXPECT_NE(before, std::to_string(*win) + "\n");

  auto second = s.start();
  auto status = second->wait(15s);
  ASSERT_TRUE(status) << "the second start did not end";
  // A process killed by a signal also yields a status, so a normal exit is checked before its code
  // is read.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // It never started a core of its own.
  EXPECT_EQ(second->stderr_text().find("mDNS unavailable"), std::string::npos) << second->stderr_text();
  EXPECT_EQ(second->stderr_text().find("serving"), std::string::npos);

  std::string focus;
  // The second process may end before the focus has moved, so the check is repeated for at least 5
  // seconds.
  for (int i = 0; i < 50; ++i) {
    focus = run({"xdotool", "getwindowfocus"}, s.env);
    if (focus == std::to_string(*win) + "\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(focus, std::to_string(*win) + "\n");
  // A wait of zero doesn't block; no status means the first process is still running.
  EXPECT_FALSE(first->wait(0ms)) << "the first run ended";
  EXPECT_EQ(listening_sockets(first->pid()), 1u);
  first->kill();
}

TEST(WindowRun, ClosingTheWindowEndsTheProgram) {
  Session s;
  if (!s.ready()) GTEST_SKIP() << "no X server or session bus";
  auto app = s.start();
  auto win = s.window_of(app->pid());
  ASSERT_TRUE(win) << app->stderr_text();
  // Waiting for the answer means the close request meets a program whose page and bridge are
  // already at work.
  ASSERT_TRUE(wait_for_text(*app, "reply to get_state:", 30s));
  ASSERT_TRUE(send_delete_window(s.display.name(), *win));
  auto status = app->wait(15s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << app->stderr_text();
}

// The try-out as the README gives it, with the default port held by another program: the
// test phone's session shows at once (the introduction marked seen), on the port the program
// really took, and closing the window ends the command with 0.
TEST(WindowRun, TheTryOutShowsTheTestPhonesSessionAndEndsWellWhenTheWindowCloses) {
  Session s;
  if (!s.ready()) GTEST_SKIP() << "no X server or session bus";
  if (fs::path(TAMSORIN_BINARY_DIR) != fs::path(TAMSORIN_SOURCE_DIR) / "build")
    GTEST_SKIP() << "the try-out builds into build/, not this tree";
  if (run({"sh", "-c", "command -v ffmpeg"}, {}).empty()) GTEST_SKIP() << "ffmpeg makes the try-out's clip";
  // Held here unless another program holds it already; either way the program takes another.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(47321);
  const bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(holder, 8) == 0;
  auto env = s.env;
  env["TAMSORIN_LOG"] = "warn";
  test::Child tryout({std::string(TAMSORIN_SOURCE_DIR) + "/scripts/run", "--test-phone"}, env);
  std::optional<unsigned long> win;
  for (int i = 0; i < 12 && !win; ++i) {  // the build check and the clip come first
    std::string out =
        run({"timeout", "10", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tamsorin$"}, s.env);
    if (!out.empty()) win = std::stoul(out.substr(0, out.find('\n')));
  }
  ASSERT_TRUE(win) << tryout.stderr_text();
  // The preview shows the clip's colour bars: the session, not the introduction, is in view.
  const auto yellow = [](const test::Shot& sh) { return sh.count_near(0, 0, sh.width, sh.height, {255, 255, 0}, 40); };
  const test::Shot shot = shoot_until(
      s, "tryout", [&](const test::Shot& sh) { return yellow(sh) > 2000; }, 60s);
  EXPECT_GT(yellow(shot), 2000) << tryout.stderr_text();
  std::ifstream settings(s.env.at("XDG_CONFIG_HOME") + "/Tamsorin/settings.json");
  const auto saved = nlohmann::json::parse(settings, nullptr, false);
  EXPECT_TRUE(saved.is_object() && saved.value("onboarding_done", false)) << saved.dump();
  if (held) {
    pollfd p{holder, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the test phone went to the port's other holder";
  }
  ::close(holder);
  ASSERT_TRUE(send_delete_window(s.display.name(), *win));
  const auto status = tryout.wait(20s);
  ASSERT_TRUE(status) << "the try-out did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << tryout.stderr_text();
  EXPECT_EQ(tryout.stderr_text().find("ended early"), std::string::npos) << tryout.stderr_text();
}

namespace {

// The stylesheet's colours of the two schemes: the sidebar, the page behind
// the cards, and the text.
struct Scheme {
  const char* name;
  test::Rgb panel, bg, text;
};
constexpr Scheme kLight{"light", {255, 255, 255}, {245, 247, 251}, kInk};
constexpr Scheme kDark{"dark", {18, 24, 49}, {11, 16, 32}, {231, 234, 246}};

// What the window shows at (ox, oy): the sidebar with its buttons, and the
// Home page with its title, in one scheme.
struct Look {
  bool panel = false, bg = false;
  int title = 0;          // pixels of the text colour where the title "Home" goes
  int rows_with_ink = 0;  // labels of the eight navigation buttons, top to bottom
  bool drawn() const { return panel && bg && title > 60 && rows_with_ink >= 7; }
};

Look look_of(const test::Shot& shot, int ox, int oy, const Scheme& sc) {
  Look l;
  if (!shot.ok()) return l;
  l.panel = test::near(shot.at(ox + 116, oy + 600), sc.panel);
  l.bg = test::near(shot.at(ox + 232 + 12, oy + 400), sc.bg);
  l.title = shot.count_near(ox + 232 + 32, oy + 28, 200, 36, sc.text, 40);
  for (int row = 0; row < 8; ++row) {
    const int y = oy + 18 + 60 + row * 40;
    const int panel = shot.count_near(ox + 60, y, 150, 30, sc.panel, 10);
    if (panel < 150 * 30 - 40) ++l.rows_with_ink;
  }
  return l;
}

// Waits until the window shows the page drawn in the scheme, then checks it.
void expect_drawn(const Session& s, const std::string& name, int ox, int oy, const Scheme& sc) {
  const test::Shot shot = shoot_until(s, name, [&](const test::Shot& sh) { return look_of(sh, ox, oy, sc).drawn(); });
  ASSERT_TRUE(shot.ok());
  const Look l = look_of(shot, ox, oy, sc);
  EXPECT_TRUE(l.panel) << sc.name << " sidebar";
  EXPECT_TRUE(l.bg) << sc.name << " page";
  EXPECT_GT(l.title, 60) << sc.name << " title";
  EXPECT_GE(l.rows_with_ink, 7) << sc.name << " navigation";
}

}  // namespace

TEST(WindowLook, DrawsTheSidebarAndTheTitleInTheDesktopsStyleAndFollowsItsChanges) {
  // Without a portal the GTK theme decides, as before: light.
  {
    Session s;
    if (!s.ready()) GTEST_SKIP() << "no X server or session bus";
    skip_introduction(s);
    auto app = s.start();
    auto win = s.window_of(app->pid());
    ASSERT_TRUE(win) << app->stderr_text();
    ASSERT_TRUE(wait_for_text(*app, "reply to get_state:", 30s)) << app->stderr_text();
    auto [ox, oy] = origin_of(s, *win);
    expect_drawn(s, "window-no-portal", ox, oy, kLight);
    app->kill();
  }

  Session s;
  skip_introduction(s);
  test::StandInPortal portal(s.env.at("DBUS_SESSION_BUS_ADDRESS"), 1);
  ASSERT_TRUE(portal.ok());
  auto app = s.start();
  auto win = s.window_of(app->pid());
  ASSERT_TRUE(win) << app->stderr_text();
  ASSERT_TRUE(wait_for_text(*app, "reply to get_state:", 30s)) << app->stderr_text();
  auto [ox, oy] = origin_of(s, *win);
  expect_drawn(s, "window-dark", ox, oy, kDark);
  EXPECT_GE(portal.reads(), 1);

  // The desktop turns light, then back to dark, while the window is open.
  for (auto [scheme, want] : {std::pair<guint32, Scheme>{2, kLight}, {1, kDark}, {0, kLight}}) {
    portal.set(scheme);
    expect_drawn(s, std::string("window-") + want.name + "-again", ox, oy, want);
  }
  app->kill();
}

TEST(WindowLook, TheOpenLanguageListReadsBengaliWithoutABengaliSystemFont) {
  if (!run({"fc-list", ":lang=bn"}, {}).empty()) GTEST_SKIP() << "this machine has a Bengali font of its own";
  Session s;
  if (!s.ready()) GTEST_SKIP() << "no X server or session bus";
  auto app = s.start();
  auto win = s.window_of(app->pid());
  ASSERT_TRUE(win) << app->stderr_text();
  ASSERT_TRUE(wait_for_text(*app, "reply to get_state:", 30s)) << app->stderr_text();
  auto [ox, oy] = origin_of(s, *win);
  // The introduction's first step: its language list below the features.
  const int left = ox + 273, top = oy + 500, width = 160, height = 42;
  // The select is drawn before it is clicked.
  ASSERT_GT(test::ink_of(shoot_until(s, "window-language-select",
                                     [&](const test::Shot& sh) {
                                       return test::ink_of(sh, left + 2, top + 2, width - 4, height - 4).count() > 20;
                                     }),
                         left + 2, top + 2, width - 4, height - 4)
                .count(),
            20)
      << "no language select where the introduction puts it";
  run({"xdotool", "mousemove", std::to_string(left + width / 2), std::to_string(top + height / 2), "click", "1"},
      s.env);

  // The open list: the chosen "English" highlighted, then "বাংলা".
  const int x = left + width - 12;  // right of the words
  // The row below the highlighted one, or -1 while the list is not open.
  auto second_row = [&](const test::Shot& sh) {
    auto highlighted = [&](int yy) {
      const test::Rgb p = sh.at(x, yy);
      // The toolkit's selection blue, not the select's violet focus ring.
      return p.r < 100 && p.g > 100 && p.b > 180;
    };
    int y = top + height;
    while (y < top + height + 40 && !highlighted(y)) ++y;
    if (!highlighted(y)) return -1;
    while (highlighted(y)) ++y;
    return y;
  };
  const auto shot = shoot_until(s, "window-language-list", [&](const test::Shot& sh) {
    const int y = second_row(sh);
    return y >= 0 && test::ink_of(sh, left + 2, y, width - 4, 24).count() > 20;
  });
  ASSERT_TRUE(shot.ok());
  const int y = second_row(shot);
  ASSERT_GE(y, 0) << "no open list below the select";
  const auto row = test::ink_of(shot, left + 2, y, width - 4, 24);
  ASSERT_GT(row.count(), 20) << "nothing drawn in the second row";

  // The same word drawn here, without and then with the page's Bengali face.
  int unknown = 0;
  const auto boxes = test::render_text("বাংলা", "Sans 10", unknown);
  EXPECT_GT(unknown, 0) << "this process already has a Bengali font";
  const std::string face = s.home.path() + "/run/tamsorin-fonts/hind-siliguri-bengali-400-normal.ttf";
  ASSERT_TRUE(fs::exists(face));
  ASSERT_TRUE(FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(face.c_str())));
  const auto letters = test::render_text("বাংলা", "Sans 10", unknown);
  EXPECT_EQ(unknown, 0);
  const double as_letters = test::likeness(row, letters), as_boxes = test::likeness(row, boxes);
  EXPECT_GT(as_letters, 0.5) << "letters " << as_letters << ", boxes " << as_boxes;
  EXPECT_GT(as_letters, as_boxes + 0.15) << "letters " << as_letters << ", boxes " << as_boxes;
  app->kill();
}
