#pragma once
// The GUI run's pieces, for the window and its tests: the set-up hook, the
// three callbacks that turn the core's events into window events, the exit
// handler and the second-start callback.
#include <string>
#include <vector>

#include "framework/app.h"
#include "lib/app_state.h"
#include "lib/commands.h"

namespace tamsorin {

// The window event for one core event: its name and JSON payload.
struct WindowEvent {
  std::string name;
  nlohmann::ordered_json payload;  // members in the records' own order
};
WindowEvent ui_event_payload(const UiEvent& event);
// The preview picture (a data URL) and the size of a newly opened camera.
WindowEvent preview_event(std::string data_url);
WindowEvent vcam_changed_event(uint32_t width, uint32_t height);

void emit_ui_event(const fw::AppHandle& app, UiEvent event);
void emit_preview(const fw::AppHandle& app, std::string data_url);
void emit_vcam_changed(const fw::AppHandle& app, uint32_t width, uint32_t height);

Status setup_app(const fw::AppHandle& app);
void on_run_event(const fw::AppHandle& app, fw::RunEvent event);
void focus_main_window(const fw::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// The program's command dispatcher over the managed core.
void dispatch_command(const fw::AppHandle& app, const std::string& cmd, const nlohmann::json& args, fw::Reply reply);

// What the commands need of the window, over the framework.
class GuiServices : public AppServices {
 public:
  explicit GuiServices(fw::AppHandle app) : app_(std::move(app)) {}
  void run_blocking(std::function<void()> fn) override;
  std::vector<std::string> pick_files() override;
  std::optional<std::string> pick_folder() override;
  Status reveal_item(const std::string& path) override;
  Status open_folder(const std::string& path) override;
  Status open_url(const std::string& url) override;

 private:
  fw::AppHandle app_;
};

}  // namespace tamsorin
