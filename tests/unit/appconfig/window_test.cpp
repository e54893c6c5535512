// The real window under X: the page bridge, events, the security policy,
// the opener, navigation, the minimum size and closing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/process.h"
#include "window_host.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The page shows this from a data: URL, and its "jpeg" check passes only when the image has loaded
// with a natural width of 8.
constexpr const char* kRedJpeg =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0o"
    "MCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAAIAAgD"
    "ASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAf/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFQEBAQAAAAAAAAAAAAAAAAAABgj/xAAUEQEA"
    "AAAAAAAAAAAAAAAAAAAA/9oADAMBAAIRAxEAPwCdABykX//Z";

// The inline script is there to be blocked: the "inline" check fails if inlineRan was ever set to
// true. test.js stands last in the body, so the elements it looks up exist when it runs.
std::string page_html() {
  return std::string(R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title>
<link rel="stylesheet" href="page.css"></head><body>
<p id="styled" style="color: rgb(255, 0, 0)">styled</p>
<img id="jpeg" src="data:image/jpeg;base64,)HTML") +
         kRedJpeg + R"HTML(">
<script>window.inlineRan = true;</script>
<script src="test.js"></script></body></html>)HTML";
}

// Each check reports "<name> ok" or "<name> FAIL <what it saw>".
constexpr const char* kTestJs = R"JS(
const violations = [];
document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective + ' ' + e.blockedURI));
const report = line => window.appBridge.invoke('report', { line });
const check = async (name, fn) => {
  let r;
  try { r = await fn(); } catch (e) { r = 'threw ' + String(e); }
  await report(name + (r === true ? ' ok' : ' FAIL ' + JSON.stringify(r)));
};
const rejects = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
const sleep = ms => new Promise(r => setTimeout(r, ms));
const same = (x, y) => {
  if (x === y) return true;
  if (!x || !y || typeof x !== 'object' || typeof y !== 'object' || Array.isArray(x) !== Array.isArray(y)) return false;
  const kx = Object.keys(x), ky = Object.keys(y);
  return kx.length === ky.length && kx.every(k => same(x[k], y[k]));
};

async function main() {
  const b = window.appBridge;
  await check('shape', () => typeof b.invoke === 'function' && typeof b.listen === 'function' &&
      typeof b.opener.openUrl === 'function' && Object.isFrozen(b));
  const sent = { a: [1, 'ü', null, 2.5], s: '</script>"\u2028', o: { k: true } };
  await check('echo', async () => { const v = await b.invoke('echo', sent); return same(v, sent) || v; });
  await check('error', async () => { const e = await rejects(b.invoke('fail')); return e === 'boom "quoted"' || e; });
  await check('later', async () => (await b.invoke('later')) === 42);
  await check('order', async () => {
    const v = await b.invoke('ordered');
    return (Object.keys(v).join() === 'version,pc_name,audio' && Object.keys(v.audio).join() === 'mic_ready,fix') || v;
  });
  await check('refused', async () => { const e = await rejects(b.invoke('plugin:window|close')); return (typeof e === 'string' && e.includes('not allowed')) || e; });
  await check('size', async () => { const s = await b.invoke('plugin:window|inner_size'); return (s.width === 1180 && s.height === 760) || s; });

  const got = [], other = [];
  await b.listen('tick', ev => got.push(ev));
  const un = await b.listen('tick', ev => other.push(ev));
  await un();
  await b.listen('tock', ev => other.push(ev));
  const busy = await b.invoke('busy');
  for (let i = 0; i < 50 && got.length === 0; ++i) await sleep(50);
  await check('event', () => (busy.emitted_while_busy === true && got.length === 1 && got[0].event === 'tick' &&
      got[0].payload.s === '</script>"\u2028' && got[0].payload.n === 7 && other.length === 0) || { busy, got, other });

  await check('inline', () => window.inlineRan !== true);
  const dyn = document.createElement('script');
  dyn.textContent = 'window.dynamicRan = true;';
  document.body.appendChild(dyn);
  await check('dynamic', () => window.dynamicRan !== true);
  await check('fetch', async () => { const e = await rejects(fetch('http://127.0.0.1:8123/x')); return e !== 'resolved'; });
  await check('own-fetch', async () => (await (await fetch('/page.css')).text()).includes('body'));
  await check('jpeg', () => { const i = document.getElementById('jpeg'); return (i.complete && i.naturalWidth === 8) || i.naturalWidth; });
  await check('style', () => getComputedStyle(document.getElementById('styled')).color === 'rgb(255, 0, 0)');
  await sleep(100);
  await check('violations', () => (violations.some(v => v.startsWith('connect-src')) && violations.some(v => v.startsWith('script-src'))) || violations);

  for (const url of ['file:///etc/passwd', 'ftp://example.org/', 'javascript:alert(1)'])
    await check('opener-refused ' + url, async () => { const e = await rejects(b.opener.openUrl(url)); return (typeof e === 'string' && e.startsWith('Not allowed')) || e; });
  await check('opener-https', async () => (await b.opener.openUrl('https://example.org/from-page?a=1&b=2')) === null);

  await check('small', async () => { const s = await b.invoke('resize', { width: 500, height: 400 }); return (s.width === 940 && s.height === 640) || s; });
  await check('large', async () => { const s = await b.invoke('resize', { width: 1500, height: 1000 }); return (s.width === 1500 && s.height === 1000) || s; });

  await report('navigating');
  location.href = 'http://127.0.0.1:8123/elsewhere';
  await sleep(800);
  await report('still ' + location.origin);
}
main().catch(e => report('main FAIL ' + String(e)));
)JS";

// Answers the page's test commands the way program commands would: some at
// once, one from another thread, one while the GTK thread is blocked.
void commands(const fw::AppHandle& app, const std::string& cmd, const nlohmann::json& args, fw::Reply reply) {
  // The arguments go back unchanged, so one comparison on the page covers both directions, with
  // null, quotes, a closing script tag and U+2028 among the values.
  if (cmd == "echo") return reply(args);
  // An Error rejects the page's promise with the bare message string; the quotes in it show that
  // the text is escaped on the way.
  if (cmd == "fail") return reply(Error("boom \"quoted\""));
  // Members out of sorted order, as the state snapshot holds them.
  if (cmd == "ordered")
    return reply(
        nlohmann::ordered_json{{"version", "1"}, {"pc_name", "a"}, {"audio", {{"mic_ready", true}, {"fix", "x"}}}});
  if (cmd == "later") {
    // The task holds its own copy of reply, because this function has returned long before the
    // answer is sent from the pool's thread.
    app.pool().spawn([reply] {
      std::this_thread::sleep_for(50ms);
      reply(nlohmann::json(42));
    });
    return;
  }
  if (cmd == "busy") {
    // The GTK thread stays blocked until the worker's emit returned: an emit
    // that needed the GTK thread would never return in time.
    std::promise<void> emitted;
    auto done = emitted.get_future();
    std::thread([app, &emitted] {
      (void)app.emit("tick", nlohmann::json{{"s", "</script>\"\u2028"}, {"n", 7}});
      emitted.set_value();
    }).detach();
    // The wait ends as soon as emit has returned. After five seconds without that, ok is false and
    // the page's "event" check fails.
    const bool ok = done.wait_for(5s) == std::future_status::ready;
    return reply(nlohmann::json{{"emitted_while_busy", ok}});
  }
  if (cmd == "resize") {
    auto w = app.get_window("main");
    if (!w) return reply(Error("no window"));
    // The request can be smaller than the window's minimum: the page asks for 500 by 400 and
    // expects 940 by 640, but expects 1500 by 1000 just as asked.
    gtk_window_resize(w->gtk(), args.value("width", 0), args.value("height", 0));
    // g_timeout_add passes one plain pointer to a callback without captures, so the window and the
    // reply travel together in a heap object. The callback owns it and deletes it.
    struct Wait {
      GtkWindow* win;
      fw::Reply reply;
    };
    // Read back the size once GTK has applied it.
    g_timeout_add(
        400,
        [](gpointer d) -> gboolean {
          auto* wait = static_cast<Wait*>(d);
          int width = 0, height = 0;
          gtk_window_get_size(wait->win, &width, &height);
          wait->reply(nlohmann::json{{"width", width}, {"height", height}});
          delete wait;
          // The timer must fire once only, since a second run would use the Wait object deleted
          // above.
          return G_SOURCE_REMOVE;
        },
        new Wait{w->gtk(), std::move(reply)});
    return;
  }
  if (cmd == "close") {
    auto w = app.get_window("main");
    // gtk_window_close only asks for the close, which the main loop carries out later, so the
    // reply below is still sent from a living window.
    if (w) gtk_window_close(w->gtk());
    return reply(nlohmann::json(nullptr));
  }
  reply(Error("command " + cmd + " not found"));
}

// A default handler for web addresses that only writes down what it got.
struct FakeOpener {
  // dir has to stay above log: members are initialised in order of declaration, and log takes its
  // path from dir.
  test::TempDir dir;
  std::string log = dir.path() + "/opened.log";
  std::map<std::string, std::string> env;
  FakeOpener() {
    fs::create_directories(dir.path() + "/data/applications");
    fs::create_directories(dir.path() + "/config");
    const std::string script = dir.path() + "/open.sh";
    // The script appends its first argument as one line, so each opened address shows up as a line
    // of its own. The temporary stream closes at the end of the statement, so the file is complete
    // before it is made executable.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // Exec passes the address through %u, and MimeType offers the script for the three schemes
    // that mimeapps.list below assigns to it.
    std::ofstream(dir.path() + "/data/applications/fake-open.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" << script
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(dir.path() + "/config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fake-open.desktop\nx-scheme-handler/https=fake-open.desktop\n"
           "x-scheme-handler/mailto=fake-open.desktop\n";
    // Both data variables name the temporary directory, so the desktop files installed on the
    // machine are not looked up there and no real browser is started.
    env = {{"XDG_DATA_HOME", dir.path() + "/data"},
           {"XDG_DATA_DIRS", dir.path() + "/data"},
           {"XDG_CONFIG_HOME", dir.path() + "/config"},
           {"HOME", dir.path()}};
  }
  // A log that does not exist yet reads as an empty string, which the test's polling loop takes as
  // "nothing opened so far".
  std::string opened() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST(Window, BridgeEventsPolicyOpenerAndNavigation) {
  if (!test::have_display()) GTEST_SKIP() << "no display";
  FakeOpener opener;
  test::WindowHost host({{"/index.html", page_html()}, {"/test.js", kTestJs}, {"/page.css", "body { margin: 0 }"}},
                        commands, opener.env);
  // "still " starts the last line of a full run. While waiting for it, wait_for() stores all the
  // lines before it, so the lookups further down need only 1 ms each.
  auto still = host.wait_for("still ", 60s);
  // Failures are listed before the checks by name, because only these lines tell what the page
  // saw.
  for (const auto& l : host.lines()) {
    if (l.find(" FAIL") != std::string::npos) ADD_FAILURE() << l;
  }
  // A check that never ran leaves no FAIL line, so each name must also be found with its "ok".
  for (const char* name : {"shape", "echo", "error", "later", "order", "refused", "size", "event", "inline", "dynamic",
                           "fetch", "own-fetch", "jpeg", "style", "violations", "opener-https", "small", "large"})
    EXPECT_TRUE(host.wait_for(std::string(name) + " ok", 1ms)) << name;
  // These check names go on with the address, so the prefix is satisfied by one of the three. A
  // wrong result for the others has already been added as a failure by the loop above.
  EXPECT_EQ(host.wait_for("opener-refused", 1ms).has_value(), true);
  ASSERT_TRUE(still) << "the page did not finish";
  // The page set location.href to another origin 800 ms before this report, so an unchanged origin
  // shows that the navigation was stopped.
  EXPECT_EQ(*still, "still tamsorin://localhost");
  // The handler runs detached from the window; give it a moment to write.
  for (int i = 0; i < 100 && opener.opened().empty(); ++i) std::this_thread::sleep_for(50ms);
  // The comparison is exact: the query must arrive with its & intact, and a refused address that
  // had reached the handler before this one would add a line.
  EXPECT_EQ(opener.opened(), "https://example.org/from-page?a=1&b=2\n");
}

TEST(Window, ClosingTheWindowEndsTheProcessAfterTheExitEvent) {
  if (!test::have_display()) GTEST_SKIP() << "no display";
  test::WindowHost host(
      {{"/index.html", "<!doctype html><script src=\"c.js\"></script>"},
       {"/c.js", "window.appBridge.invoke('report', {line: 'loaded'}).then(() => window.appBridge.invoke('close'));"}},
      commands);
  // The page waits for the reply to its report before it asks for the close, so "loaded" is sure
  // to come ahead of "exit".
  ASSERT_TRUE(host.wait_for("loaded", 30s));
  EXPECT_TRUE(host.wait_for("exit", 10s));
  // This is the raw status from waitpid, not the exit code, so the macros below have to take it
  // apart.
  auto status = host.wait_exit(10s);
  ASSERT_TRUE(status);
  // A child ended by a signal fails here; one that could not build its window leaves with code 3
  // and fails on the next line.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}
