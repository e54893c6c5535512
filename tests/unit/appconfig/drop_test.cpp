// Files dragged from another program onto the window reach the page with
// their full paths, and the window stays on its page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "private_display.h"
#include "support/process.h"
#include "window_host.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each listener is awaited before "listening" is reported, so a drag started after that line
// cannot miss an event. The location is read 300 ms after the drop, to leave time for a navigation
// the drop might have caused.
constexpr const char* kDropJs = R"JS(
const b = window.appBridge;
const report = line => b.invoke('report', { line });
(async () => {
  for (const name of ['drag-enter', 'drag-leave', 'drag-drop'])
    await b.listen(name, ev => report(name + ' ' + JSON.stringify(ev.payload)).then(() =>
      name === 'drag-drop' ? setTimeout(() => report('location ' + location.href), 300) : null));
  await report('listening');
})();
)JS";

// A plain GTK window at the screen's top left that offers `uris` as a drag;
// `mapped` becomes readable once the window is on the screen.
pid_t start_drag_source(const std::string& display, const std::vector<std::string>& uris, int& mapped) {
  // The child writes one byte here when its window is mapped. O_CLOEXEC keeps both ends out of
  // programs executed later.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  // The parent keeps only the read end, which the caller must close. It also has to kill and reap
  // the returned process, which does not end by itself.
  if (pid != 0) {
    ::close(fds[1]);
    mapped = fds[0];
    return pid;
  }
  ::close(fds[0]);
  // Static, like `offered` below, because the signal handlers are plain function pointers and
  // cannot capture locals.
  static int mapped_w = fds[1];
  setenv("DISPLAY", display.c_str(), 1);
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(win), 150, 150);
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(win, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  static std::vector<std::string> offered = uris;
  g_signal_connect(win, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer) {
                     // GTK expects an array of C strings ended by a null pointer. The pointers
                     // lead into `offered`, which lives as long as the process.
                     std::vector<gchar*> list;
                     for (auto& u : offered) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(sel, list.data());
                   }),
                   nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     // Only the first mapping is reported; the -1 keeps a later map event from
                     // writing to a closed descriptor.
                     if (mapped_w >= 0) {
                       (void)!::write(mapped_w, "m", 1);
                       ::close(mapped_w);
                       mapped_w = -1;
                     }
                     // FALSE lets GTK go on handling the event.
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  // _Exit skips the exit handlers and static destructors that this process inherited from the test
  // program by fork.
  std::_Exit(0);
}

// The path must be absolute. Characters outside the URI set are percent-encoded, so "b cü.txt"
// ends up as "b%20c%C3%BC.txt". GLib allocates the string, hence the copy and the g_free.
std::string file_uri(const std::string& path) {
  gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = u;
  g_free(u);
  return out;
}

// Drags `uris` from a window of their own into the host's window and drops
// them; the reported "drag-drop" line, if one came.
std::optional<std::string> drag_and_drop(const test::PrivateDisplay& display, test::WindowHost& host,
                                         const std::vector<std::string>& uris) {
  int mapped = -1;
  pid_t source = start_drag_source(display.name(), uris, mapped);
  if (source < 0) return std::nullopt;
  pollfd p{mapped, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the drag source's window never mapped";
  ::close(mapped);
  // Press on the source, move in steps into the window (centred on the
  // screen), release there.
  test::Child drag({"xdotool", "mousemove", "60",        "60",  "sleep",     "0.3",   "mousedown", "1",
                    "sleep",   "0.2",       "mousemove", "80",  "80",        "sleep", "0.2",       "mousemove",
                    "300",     "300",       "sleep",     "0.2", "mousemove", "900",   "500",       "sleep",
                    "0.3",     "mousemove", "920",       "520", "sleep",     "0.5",   "mouseup",   "1"},
                   {{"DISPLAY", display.name()}});
  // The whole mouse sequence has to finish, release included, before a drop can be expected.
  EXPECT_TRUE(drag.wait(20s));
  auto drop = host.wait_for("drag-drop ", 10s);
  ::kill(source, SIGKILL);
  // Reaps the killed child, so that no zombie is left in the test program.
  waitpid(source, nullptr, 0);
  return drop;
}

}  // namespace

TEST(WindowDrop, DroppedFilesReachThePageWithTheirPaths) {
  test::PrivateDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "no X server could be started";
  test::TempDir dir;
  // The space and the ü make the second name one that is percent-encoded in the URI and must be
  // decoded on the way to the page.
  const std::string a = dir.path() + "/a.txt", b = dir.path() + "/b cü.txt";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  test::WindowHost host({{"/index.html", "<!doctype html><body style=\"height:100vh\"><script src=\"d.js\"></script>"},
                         {"/d.js", kDropJs}},
                        nullptr, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(host.wait_for("listening", 30s));
  // The last entry is not a file, and the payload checked below must hold the two paths alone.
  auto drop = drag_and_drop(display, host, {file_uri(a), file_uri(b), "https://example.org/not-a-file"});
  // On failure, prints each line the page has reported so far, which shows how far the drag got.
  ASSERT_TRUE(drop) << [&] {
    std::string all;
    for (const auto& l : host.lines()) all += l + "\n";
    return all;
  }();
  auto payload = nlohmann::json::parse(drop->substr(std::string("drag-drop ").size()));
  EXPECT_EQ(payload, (nlohmann::json{{"paths", {a, b}}}));
  // enter came first, and no leave came between enter and drop.
  std::vector<std::string> order;
  // rfind at position 0 is a test for the prefix. The cut at the first space leaves the event's
  // name, so "drag-enter {...}" becomes "drag-enter".
  for (const auto& l : host.lines())
    if (l.rfind("drag-", 0) == 0) order.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ(order, (std::vector<std::string>{"drag-enter", "drag-drop"}));
  auto where = host.wait_for("location ", 5s);
  ASSERT_TRUE(where);
  // A web view may open a dropped file in place of its page; the unchanged address shows that this
  // did not happen.
  EXPECT_EQ(*where, "location tamsorin://localhost/index.html");
}

TEST(WindowDrop, ANameThatIsNotUtf8ComesBackToTheProgramAsItsBytes) {
  test::PrivateDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "no X server could be started";
  test::TempDir dir;
  // 0xE9 followed by a space is a broken sequence in UTF-8, and 0xFF never occurs in it. The
  // second name is plain ASCII, for comparison.
  const std::string odd = dir.path() + "/caf\xe9 \xff.txt", plain = dir.path() + "/plain.txt";
  std::ofstream(odd) << "x";
  std::ofstream(plain) << "y";
  // The page sends the dropped paths back as it got them, the way the Share
  // page hands them to send_paths; the program side looks each one up.
  constexpr const char* kSendBack = R"JS(
const b = window.appBridge;
(async () => {
  await b.listen('drag-drop', ev => b.invoke('check_paths', { paths: ev.payload.paths }));
  await b.invoke('report', { line: 'listening' });
})();
)JS";
  auto check = [](const fw::AppHandle&, const std::string& cmd, const nlohmann::json& args, fw::Reply reply) {
    if (cmd != "check_paths") return reply(Error("unknown command"));
    std::string line = "drag-drop";
    for (const auto& p : args.at("paths")) {
      // JSON text is UTF-8, so the odd name cannot travel through the page as its raw bytes.
      // Looking the path up on disk shows whether the program got the original bytes back.
      const std::string path = p.get<std::string>();
      line += std::string(" ") + (std::filesystem::exists(path) ? "found:" : "missing:") + std::to_string(path.size());
    }
    // The line begins with "drag-drop " because that is the prefix drag_and_drop() waits for.
    test::WindowHost::report(line);
    reply(nlohmann::json(nullptr));
  };
  test::WindowHost host({{"/index.html", "<!doctype html><body style=\"height:100vh\"><script src=\"d.js\"></script>"},
                         {"/d.js", kSendBack}},
                        check, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(host.wait_for("listening", 30s));
  auto drop = drag_and_drop(display, host, {file_uri(odd), file_uri(plain)});
  ASSERT_TRUE(drop);
  // The sizes are in bytes: the odd name adds 11 to the folder's length, slash included. Were its
  // two bad bytes replaced by U+FFFD, three bytes each, it would be 15 and the file would be
  // missing.
  EXPECT_EQ(*drop, "drag-drop found:" + std::to_string(odd.size()) + " found:" + std::to_string(plain.size()));
}
