// The application: its core, start-up and second starts, the handle the
// program holds, and the run of the event loop. Each concept of the window has
// its own file: reply.cpp, events.cpp, bridge.cpp, framework_commands.cpp,
// scheme.cpp, navigation.cpp, drops.cpp, window.cpp.
#include "framework/app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <thread>

#include "framework/app_core.h"
#include "framework/appearance.h"
#include "framework/fonts.h"
#include "util/log.h"

namespace tamsorin::fw {

namespace {
std::atomic<std::thread::id> g_gtk_thread{};

using detail::create_window;
using detail::register_scheme;

[[noreturn]] void fail_start(const std::string& text) {
  // After the log's records, and never waiting long for them.
  log::last_line(text, std::chrono::seconds(1));
  std::_Exit(1);
}

// Runs once, in the primary instance. The scheme must be known before a window loads its page, and
// the windows exist before the set-up hook, so the hook can look them up. Ready is reported only
// after the hook has succeeded.
void start_primary(Core& core) {
  core.started = true;
  follow_color_scheme();
  register_scheme(core);
  for (const auto& cfg : core.ctx.windows) {
    auto w = create_window(core, cfg);
    if (!core.main_window.load()) core.main_window = w->win;
    core.windows.push_back(std::move(w));
  }
  if (core.setup) {
    // A thrown exception and a returned error are treated alike: both end the process, since the
    // program cannot go on half set up.
    Status st = Status{};
    try {
      st = core.setup(core.handle());
    } catch (const std::exception& e) {
      st = Error(e.what());
    }
    if (!st) fail_start("error while running the set-up hook: " + st.error().full());
  }
  if (core.on_event) core.on_event(core.handle(), RunEvent::Ready);
}

// GApplication sends every command line to the primary instance. A local one starts the program; a
// remote one comes from a second start of it, whose arguments and working directory go to each
// plug-in with a second_start hook.
int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (!g_application_command_line_get_is_remote(cl)) {
    if (!core->started) start_primary(*core);
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  for (const auto& p : core->plugins)
    if (p.second_start) p.second_start(core->handle(), args, cwd ? cwd : "");
  return 0;
}

}  // namespace

// False for all threads before and after the loop, because the stored id is then the default one.
bool on_gtk_thread() {
  const auto id = g_gtk_thread.load();
  return id != std::thread::id() && id == std::this_thread::get_id();
}

// The name also has an effect in Builder::build: without this plug-in each start is an independent
// process and the callback has nothing to receive.
Plugin single_instance_plugin(SecondStart on_second_start) {
  return Plugin{"single-instance", std::move(on_second_start)};
}
Plugin opener_plugin() { return Plugin{"opener", {}}; }
Plugin dialog_plugin() { return Plugin{"dialog", {}}; }

// ---- AppHandle -----------------------------------------------------------

std::optional<Window> AppHandle::get_window(const std::string& label) const {
  for (const auto& w : core_->windows)
    if (w->config.label == label) return Window(w);
  return std::nullopt;
}

// One value per type: the first stays, and a later attempt changes nothing and returns false.
bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lk(core_->state_mu);
  return core_->managed.emplace(type, std::move(value)).second;
}

// The caller gets a share of the value, so it may use it after the lock is released. The lock
// protects the map only, not the value itself.
std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  std::lock_guard lk(core_->state_mu);
  auto it = core_->managed.find(type);
  return it == core_->managed.end() ? nullptr : it->second;
}

BlockingPool& AppHandle::pool() const { return *core_->pool; }
const AppContext& AppHandle::context() const { return core_->ctx; }

// An empty list is also the answer when the dialog plug-in is missing, so that case shows up only
// in the log.
std::vector<std::string> AppHandle::pick(PickKind kind, const std::string& start_folder) const {
  if (!core_->has_plugin("dialog")) {
    log::framework().error("dialog plug-in not installed");
    return {};
  }
  return pick_blocking(kind, core_->main_window.load(), start_folder);
}

// ---- Builder and App -----------------------------------------------------

Builder::Builder() : core_(std::make_shared<Core>()) {}
Builder& Builder::plugin(Plugin p) {
  core_->plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}

// Checks the context before it is moved into the Core, so a refused build leaves the Core's own
// context as it was. Plug-ins must be added earlier, because the single-instance choice is made
// here.
Result<App> Builder::build(AppContext context) {
  if (context.identifier.empty() || !g_application_id_is_valid(context.identifier.c_str()))
    return Error("invalid application identifier \"" + context.identifier + "\"");
  if (context.windows.empty()) return Error("no window configured");
  if (!context.assets) return Error("no embedded files");
  // From here on the parameter is moved from; the identifier is read from the Core.
  core_->ctx = std::move(context);
  const bool unique = core_->has_plugin("single-instance");
  auto flags =
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  core_->gapp = gtk_application_new(core_->ctx.identifier.c_str(), flags);
  if (!core_->gapp) return Error("cannot create the application");
  g_signal_connect(core_->gapp, "command-line", G_CALLBACK(on_command_line), core_.get());
  return App(core_);
}

AppHandle App::handle() const { return AppHandle(core_); }

void App::run(RunEventHandler on_event, int argc, char** argv) {
  core_->on_event = on_event;
  if (core_->ctx.assets) share_page_fonts(*core_->ctx.assets);
  g_gtk_thread = std::this_thread::get_id();
  int status = g_application_run(G_APPLICATION(core_->gapp), argc, argv);
  g_gtk_thread = std::thread::id();
  if (on_event) {
    try {
      on_event(handle(), RunEvent::Exit);
    } catch (const std::exception& e) {
      log::framework().error("exit handler failed: {}", e.what());
    }
  }
  // Detached threads of the core still run: end at once, without static
  // destructors racing them.
  (void)log::flush(std::chrono::seconds(1));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tamsorin::fw
