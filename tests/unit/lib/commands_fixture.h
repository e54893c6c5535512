#pragma once
// What the command tests share: a core state built by hand in a private
// home (so the settings file and the receive folder are the test's own), a
// stand-in for the window's services, and a call that waits for the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "util/log.h"

namespace tamsorin::test {

// The window's services as the commands see them: dialogs that answer fixed
// choices, an opener that records what it was asked, and a pool of plain
// threads.
class FakeServices : public AppServices {
 public:
  ~FakeServices() override { join(); }

  void run_blocking(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    ++pool_runs;
    threads_.emplace_back(std::move(fn));
  }
  std::vector<std::string> pick_files() override {
    std::lock_guard lk(mu_);
    ++file_dialogs;
    dialog_thread = std::this_thread::get_id();
    return files_choice;
  }
  std::optional<std::string> pick_folder() override {
    std::lock_guard lk(mu_);
    ++folder_dialogs;
    dialog_thread = std::this_thread::get_id();
    return folder_choice;
  }
  Status reveal_item(const std::string& path) override {
    std::lock_guard lk(mu_);
    revealed.push_back(path);
    return open_result;
  }
  Status open_folder(const std::string& path) override {
    std::lock_guard lk(mu_);
    opened_folders.push_back(path);
    return open_result;
  }
  Status open_url(const std::string& url) override {
    std::lock_guard lk(mu_);
    opened_urls.push_back(url);
    return open_result;
  }

  void join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  // What the dialogs answer and what the opener reports.
  std::vector<std::string> files_choice;
  std::optional<std::string> folder_choice;
  Status open_result;

  // What was asked.
  int pool_runs = 0;
  int file_dialogs = 0;
  int folder_dialogs = 0;
  std::thread::id dialog_thread;
  std::vector<std::string> revealed, opened_folders, opened_urls;

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Points the settings, download and home folders of this process at a fresh
// temporary folder for the lifetime of the object.
class PrivateHome {
 public:
  PrivateHome() {
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", downloads().c_str(), 1);
  }
  std::string path() const { return dir_.path(); }
  std::string config() const { return dir_.path() + "/config"; }
  std::string downloads() const { return dir_.path() + "/Downloads"; }
  std::string settings_file() const { return config() + "/Tamsorin/settings.json"; }
  // The default receive folder under this home.
  std::string receive_dir() const { return downloads() + "/Tamsorin"; }

 private:
  TempDir dir_;
};

// A core's shared state without its threads: the video queue is the test's
// to read, and no listener or announcement runs.
struct TestCore {
  PrivateHome home;
  CoreHandle core;
  Receiver<VideoMsg> video_rx;

  TestCore() {
    auto [tx, rx] = make_channel<VideoMsg>(kVideoQueue);
    video_rx = std::move(rx);
    auto st = std::make_shared<AppState>();
    st->video_tx = std::move(tx);
    st->pc_id = "123456789012";
    st->video_stats = std::make_shared<VideoStats>();
    st->video_stats->vcam_size.set({320, 240});
    Settings s = default_settings();
    s.pc_name = "Desk";
    st->settings.set(s);
    st->pin.set("123456");
    st->port.set(47321);
    core = CoreHandle{st, std::make_shared<Guarded<std::unique_ptr<Advertiser>>>()};
  }
  AppState& state() { return *core.state; }

  size_t refreshes() {
    size_t n = 0;
    while (auto m = video_rx.try_recv())
      if (std::holds_alternative<VideoMsg::VcamRefresh>(m->msg)) ++n;
    return n;
  }
};

inline constexpr auto kAnswerLimit = std::chrono::seconds(15);

// Calls a command as the page does and waits for its answer, its members in
// the order in which they reach the page.
inline Result<nlohmann::ordered_json> call_ordered(const CoreHandle& core, AppServices& services,
                                                   const std::string& cmd,
                                                   const nlohmann::json& args = nlohmann::json::object()) {
  auto answered = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto future = answered->get_future();
  invoke_handler(core, services, cmd, args, [answered, answers](Result<nlohmann::ordered_json> r) {
    if (answers->fetch_add(1) == 0)
      answered->set_value(std::move(r));
    else
      ADD_FAILURE() << "answered twice";
  });
  if (future.wait_for(kAnswerLimit) != std::future_status::ready) return Error("no answer from " + cmd);
  return future.get();
}

// The same where the order of members does not matter.
inline Result<nlohmann::json> call(const CoreHandle& core, AppServices& services, const std::string& cmd,
                                   const nlohmann::json& args = nlohmann::json::object()) {
  return call_ordered(core, services, cmd, args);
}

// The text a rejected call carries, or a marker when it succeeded.
inline std::string rejection(const Result<nlohmann::json>& r) {
  return r ? "(answered " + r->dump() + ")" : r.error().message();
}

inline std::string file_text(const std::string& path) {
  auto r = read_file(path);
  return r ? *r : std::string();
}

}  // namespace tamsorin::test
