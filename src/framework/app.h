#pragma once
// Our small desktop application framework over GTK 3 and WebKitGTK: windows
// from configuration, the page served from the embedded files, the page
// bridge with replies, events to the page, plug-ins, managed state and a pool
// for blocking work.
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/context.h"
#include "framework/dialogs.h"
#include "framework/pool.h"
#include "util/result.h"

typedef struct _GtkWindow GtkWindow;

namespace tamsorin::fw {

struct Core;
struct WindowImpl;
class AppHandle;

// Answers a call of the page; call exactly once, from any thread. The value
// reaches the page with its members in the order it holds them.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;
// The program's own commands: every call whose name is not "plugin:...".
// Runs on the GTK thread.
using CommandHandler =
    std::function<void(const AppHandle& app, const std::string& cmd, const nlohmann::json& args, Reply reply)>;
using SetupHook = std::function<Status(const AppHandle& app)>;
using SecondStart =
    std::function<void(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

enum class RunEvent { Ready, Exit };
using RunEventHandler = std::function<void(const AppHandle& app, RunEvent event)>;

struct Plugin {
  std::string name;
  SecondStart second_start;  // the single-instance plug-in only
};
Plugin single_instance_plugin(SecondStart on_second_start);
Plugin opener_plugin();
Plugin dialog_plugin();

// A window of the application. Use on the GTK thread only.
class Window {
 public:
  const std::string& label() const;
  Status unminimize() const;
  Status show() const;
  Status set_focus() const;
  GtkWindow* gtk() const;

 private:
  friend class AppHandle;
  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<WindowImpl> impl_;
};

// Copyable; every copy reaches the same application.
class AppHandle {
 public:
  // Raises an event to every listener of every window. Any thread; never
  // waits: delivery is posted to the GTK thread. Fails on a bad event name.
  Status emit(const std::string& event, const nlohmann::json& payload) const;
  // The same with members kept in their insertion order.
  Status emit(const std::string& event, const nlohmann::ordered_json& payload) const;
  // The payload as JSON text already written.
  Status emit_text(const std::string& event, std::string payload_json) const;

  // GTK thread only.
  std::optional<Window> get_window(const std::string& label) const;

  // One value per type; a second value of the same type is refused.
  template <class T>
  bool manage(T value) const {
    return manage_any(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  BlockingPool& pool() const;
  const AppContext& context() const;
  // File or folder picker over the main window; from the pool only.
  std::vector<std::string> pick(PickKind kind, const std::string& start_folder = "") const;

 private:
  friend class App;
  friend struct Core;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

class App {
 public:
  AppHandle handle() const;
  // Runs the event loop on the calling thread; when it ends, `on_event` gets
  // RunEvent::Exit and the process ends at once with the loop's status.
  [[noreturn]] void run(RunEventHandler on_event, int argc, char** argv);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin p);
  // Called once on the GTK thread after the configured windows exist and
  // before any call of the page is dispatched; an error ends the program.
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  Result<App> build(AppContext context);

 private:
  std::shared_ptr<Core> core_;
};

// True on the thread that runs the event loop, while it runs. Work posted to
// the GTK thread checks it: once the loop has ended, GLib would run posted
// work on the posting thread instead, where GTK must not be touched.
bool on_gtk_thread();

// Valid event names: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(const std::string& name);

}  // namespace tamsorin::fw
