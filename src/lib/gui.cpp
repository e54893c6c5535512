/*
 * Runs the windowed program. run_app registers the plugins and hooks with the framework, builds
 * the application context and hands over the thread for good. setup_app starts the core with three
 * callbacks that turn its events into named window events, then stores the core handle and the
 * GuiServices as managed state. dispatch_command and on_run_event look these up again on each
 * call, so both first check that they are there.
 */
#include "lib/gui.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "app_context.h"
#include "audio/audio.h"
#include "framework/opener.h"
#include "lib/entry.h"
#include "server/records.h"
#include "util/log.h"

namespace tamsorin {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr int kContextFailed = 101;

// Shared by build_context and its thread through a plain pointer. It lives on build_context's
// stack, which is sound because that function joins the thread before it reads the result or
// returns. An empty `result` means that the thread stored nothing.
struct ContextJob {
  fw::AssetTable assets;
  std::optional<Result<fw::AppContext>> result;
};

void* context_creation_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left a thread's start routine would terminate the process without a message,
  // so each one becomes an Error for build_context to report.
  try {
    job->result.emplace(generated_context(std::move(job->assets)));
  } catch (const std::exception& e) {
    job->result.emplace(Error(e.what()));
  } catch (...) {
    job->result.emplace(Error("unknown failure"));
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& text, int code = 1) {
  // After the log's records, and never waiting long for them.
  log::last_line(text, std::chrono::seconds(1));
  // _Exit runs no static destructors or exit handlers, so threads that are still running don't
  // lose objects they use.
  std::_Exit(code);
}

// The configuration is built on a thread of its own with a large stack.
fw::AppContext build_context() {
  ContextJob job{embedded_asset_table(), std::nullopt};
  pthread_attr_t attr;
  pthread_t tid;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&tid, &attr, context_creation_thread, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  // The join also makes the thread's write to job.result visible here; reading it any earlier
  // would be a data race.
  pthread_join(tid, nullptr);
  // Tells a missing result from a stored error; both end the process with status 101 instead of
  // fatal's default 1.
  if (!job.result || !*job.result)
    fatal("failed to create the generated application context: " +
              (job.result ? job.result->error().full() : std::string("no result")),
          kContextFailed);
  return std::move(job.result->value());
}

}  // namespace

WindowEvent ui_event_payload(const UiEvent& event) {
  return std::visit(
      [](const auto& e) -> WindowEvent {
        using T = std::decay_t<decltype(e)>;
        // The alternatives are told apart at compile time. The last branch takes whatever type the
        // others leave, so a new kind of event with a `value` member would go out as "transfer"
        // unless it gets a branch of its own. A session event without info carries JSON null.
        if constexpr (std::is_same_v<T, UiEvent::Session>)
          return {"session", e.info ? to_json(*e.info) : nlohmann::ordered_json(nullptr)};
        else if constexpr (std::is_same_v<T, UiEvent::PhoneStatus>)
          return {"phone_status", nlohmann::ordered_json(e.value)};
        else if constexpr (std::is_same_v<T, UiEvent::Toast>)
          return {"toast", nlohmann::ordered_json(e.text)};
        else if constexpr (std::is_same_v<T, UiEvent::SettingsChanged>)
          return {"settings_changed", nullptr};
        else
          return {"transfer", nlohmann::ordered_json(e.value)};
      },
      event.event);
}

// Failures of raising an event are dropped: the page re-reads the state anyway.
void emit_ui_event(const fw::AppHandle& app, UiEvent event) {
  auto ev = ui_event_payload(event);
  (void)app.emit(ev.name, ev.payload);
}

WindowEvent preview_event(std::string data_url) { return {"preview", nlohmann::ordered_json(std::move(data_url))}; }

// The payload is a two-element array, width first: 1280 by 720 becomes [1280,720].
WindowEvent vcam_changed_event(uint32_t width, uint32_t height) {
  return {"vcam_changed", nlohmann::ordered_json::array({width, height})};
}

void emit_preview(const fw::AppHandle& app, std::string data_url) {
  auto ev = preview_event(std::move(data_url));
  (void)app.emit(ev.name, ev.payload);
}

void emit_vcam_changed(const fw::AppHandle& app, uint32_t width, uint32_t height) {
  auto ev = vcam_changed_event(width, height);
  (void)app.emit(ev.name, ev.payload);
}

Status setup_app(const fw::AppHandle& app) {
  // Each callback captures its own copy of the app handle, because the core's threads go on
  // calling it after this function has returned. They may also call before the core is managed
  // below, so the callbacks use nothing but that handle.
  auto core = start_core([app](UiEvent e) { emit_ui_event(app, std::move(e)); },
                         [app](std::string url) { emit_preview(app, std::move(url)); },
                         [app](uint32_t w, uint32_t h) { emit_vcam_changed(app, w, h); });
  // On failure nothing has been managed yet, which is the case that the null checks in
  // on_run_event and dispatch_command cover.
  if (!core) return core.take_error();
  // The page's first snapshot reads the audio status the asker has found by
  // then; starting it now gives it the time the window takes to load.
  (void)current_audio_status();
  app.manage<CoreHandle>(std::move(*core));
  app.manage<std::shared_ptr<GuiServices>>(std::make_shared<GuiServices>(app));
  return {};
}

void on_run_event(const fw::AppHandle& app, fw::RunEvent event) {
  if (event != fw::RunEvent::Exit) return;
  auto core = app.state<CoreHandle>();
  if (!core || !core->state) return;
  (void)core->state->video_tx.try_send(VideoMsg{VideoMsg::Shutdown{}});
  // Set whatever try_send returned, so the request to disconnect doesn't depend on room in the
  // video queue.
  core->state->disconnect_requested.store(true);
}

void focus_main_window(const fw::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  auto w = app.get_window(kMainWindow);
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

void dispatch_command(const fw::AppHandle& app, const std::string& cmd, const nlohmann::json& args, fw::Reply reply) {
  auto core = app.state<CoreHandle>();
  auto services = app.state<std::shared_ptr<GuiServices>>();
  // A command that finds the core or the services not yet stored still gets a reply, so its caller
  // isn't left waiting.
  if (!core || !services) return reply(Error("the core is not running"));
  // The services live in the managed state for the whole run, so commands may
  // keep the reference for their pool tasks.
  invoke_handler(*core, **services, cmd, args, [reply](Result<nlohmann::ordered_json> r) { reply(std::move(r)); });
}

void GuiServices::run_blocking(std::function<void()> fn) { app_.pool().spawn(std::move(fn)); }

std::vector<std::string> GuiServices::pick_files() { return app_.pick(fw::PickKind::Files); }

std::optional<std::string> GuiServices::pick_folder() {
  auto paths = app_.pick(fw::PickKind::Folder);
  // An empty list means that no folder was chosen; otherwise the first path counts.
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

Status GuiServices::reveal_item(const std::string& path) { return fw::reveal_item(path); }
Status GuiServices::open_folder(const std::string& path) { return fw::open_path(path); }
Status GuiServices::open_url(const std::string& url) { return fw::open_uri(url); }

void run_app(int argc, char** argv) {
  // Comes first because fatal, which build_context may call, writes its message through the log.
  log::init();
  fw::Builder builder;
  builder.plugin(fw::single_instance_plugin(focus_main_window))
      .plugin(fw::opener_plugin())
      .plugin(fw::dialog_plugin())
      .setup(setup_app)
      .invoke_handler(dispatch_command);
  fw::AppContext context = build_context();
  auto app = builder.build(std::move(context));
  if (!app) fatal("error while building Tamsorin: " + app.error().full());
  // run_app is declared [[noreturn]], so this call must not come back; the work at exit belongs in
  // on_run_event.
  app->run(on_run_event, argc, argv);
}

}  // namespace tamsorin
