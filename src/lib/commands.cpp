// The page's seventeen commands: the dispatcher, argument reading, and the
// bodies of the core, transfer, folder and link commands.
#include "lib/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/cable_commands.h"
#include "lib/snapshot.h"
#include "net/discovery.h"
#include "platform/files.h"
#include "server/packet.h"
#include "server/pairing.h"
#include "server/session.h"
#include "transfer/receive_folder.h"
#include "transfer/transfer_api.h"
#include "transfer/transfer_state.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "video/vcam.h"

namespace tamsorin {
namespace {

using Json = nlohmann::json;
using Reply = Result<nlohmann::ordered_json>;

constexpr std::string_view kNotAWebLink = "not a web link";
constexpr std::string_view kFolderKind = "folder";
constexpr std::string_view kTaskCancelled = "the command's background work was cancelled";
constexpr std::string_view kTaskFailed = "the command's background work failed: ";
constexpr std::string_view kSnapshotUnreadable = "the state could not be written as JSON";

std::string not_found_text(const std::string& cmd) { return "Command " + cmd + " not found"; }

std::string not_managed_text(const std::string& cmd) {
  return "state not managed for field `state` on command `" + cmd + "`";
}

// Answers the page exactly once: a second answer is dropped, and an answer
// that never came (a pool task thrown away unrun) becomes a rejection, so the
// page's promise never hangs.
class OnceReply {
 public:
  explicit OnceReply(CommandReply reply) : reply_(std::move(reply)) {}
  OnceReply(const OnceReply&) = delete;
  OnceReply& operator=(const OnceReply&) = delete;
  ~OnceReply() {
    if (reply_) answer(Error(std::string(kTaskCancelled)));
  }

  void answer(Reply r) {
    CommandReply reply;
    {
      std::lock_guard lk(mu_);
      reply = std::move(reply_);
      reply_ = nullptr;
    }
    if (!reply) return;
    try {
      reply(std::move(r));
    } catch (const std::exception& e) {
      log::lib().error("command reply: {}", e.what());
    } catch (...) {
      log::lib().error("command reply: unknown exception");
    }
  }

 private:
  std::mutex mu_;
  CommandReply reply_;
};

using Answer = std::shared_ptr<OnceReply>;

// Readers of the page's keys, with the texts the page shows for a missing key
// or a value of the wrong JSON type.
class Args {
 public:
  Args(const std::string& cmd, const Json& obj) : cmd_(cmd), obj_(obj) {}

  Result<std::string> text(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    return read_text(key, *v);
  }
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    auto r = read_text(key, *v);
    if (!r) return r.take_error();
    return std::optional<std::string>(std::move(*r));
  }
  Result<Json> any(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    return *v;
  }
  std::optional<Json> optional_any(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
  }
  Result<std::vector<std::string>> texts(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_array()) return wrong(key, json::invalid_type(json::from_nlohmann(*v), "a sequence"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
      auto r = read_text(key, item);
      if (!r) return r.take_error();
      out.push_back(std::move(*r));
    }
    return out;
  }

 private:
  const Json* find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  Result<std::string> read_text(std::string_view key, const Json& v) const {
    if (v.is_string()) return v.get<std::string>();
    return wrong(key, json::invalid_type(json::from_nlohmann(v), "a string"));
  }
  Error missing(std::string_view key) const {
    const std::string k(key);
    return Error("invalid args `" + k + "` for command `" + cmd_ + "`: command " + cmd_ + " missing required key " + k);
  }
  Error wrong(std::string_view key, const Error& why) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + cmd_ + "`: " + why.message());
  }

  const std::string& cmd_;
  const Json& obj_;
};

// Paths go to the page and into the settings file as text; bytes that are not
// UTF-8 become U+FFFD so that neither the reply nor the file becomes
// unreadable.
std::string path_text(const std::string& s) { return utf8_lossy(s); }

bool is_local_path(const std::string& p) { return !p.empty() && p.front() == '/'; }

// Read back as an ordered value so that the page gets the writer's field order.
Reply snapshot(AppState& st) {
  auto j = nlohmann::ordered_json::parse(write_state_snapshot(build_state_snapshot(st)), nullptr, false);
  if (j.is_discarded()) return Error(std::string(kSnapshotUnreadable));
  return j;
}

Reply from_status(Status s) {
  if (!s) return s.take_error();
  return Json(nullptr);
}

// ---- core commands ----

void apply_picture_options(AppState& st, const Settings& next) {
  VideoStats& vs = *st.video_stats;
  vs.orientation.set({next.rotation, next.mirror, next.flip});
  const bool was = vs.vcam_enabled.exchange(next.vcam_enabled);
  vs.preview_enabled.store(next.preview_enabled);
  vs.auto_rotate.store(next.auto_rotate);
  if (was != next.vcam_enabled) (void)st.video_tx.try_send(VideoMsg{VideoMsg::VcamRefresh{}});
}

// Merge, replacement and save happen under one hold of the settings lock: a
// phone remembered by pairing, a new camera size or a new receive folder that
// lands meanwhile is neither overwritten in memory nor in the file.
Reply update_settings(const CoreHandle& core, const Json& patch) {
  AppState& st = *core.state;
  std::optional<std::string> new_name;
  {
    auto stored = st.settings.lock();
    Json merged = settings_to_value(*stored);
    if (patch.is_object())
      for (const auto& [key, value] : patch.items()) merged[key] = value;
    auto next = settings_from_value(merged);
    if (!next) return next.take_error();
    apply_picture_options(st, *next);
    if (next->pc_name != stored->pc_name) new_name = next->pc_name;
    *stored = std::move(*next);
    save_settings(*stored);
  }
  // Logs a refused registration; the PC stays unannounced until the next
  // rename or start. A missing daemon is waited for.
  if (new_name && core.mdns) readvertise(*core.mdns, st.port, *new_name, st.pc_id, st.discovery);
  return snapshot(st);
}

Reply forget_device(AppState& st, const std::string& id) {
  {
    auto s = st.settings.lock();
    remove_trusted_device(s->trusted, id);
    save_settings(*s);
  }
  return snapshot(st);
}

Reply regenerate_pin(AppState& st) {
  // Also starts the count of wrong PINs afresh for the new PIN.
  replace_pin(st);
  return snapshot(st);
}

Reply send_control(AppState& st, const std::string& cmd, const std::optional<Json>& value) {
  Json payload = {{"cmd", cmd}, {"value", value ? *value : Json(nullptr)}};
  return Json(send_to_phone(st, json_packet(PacketKind::CONTROL, payload)));
}

Reply disconnect(AppState& st) {
  st.disconnect_requested.store(true);
  return Json(nullptr);
}

Reply get_stats(AppState& st) {
  const VideoStats& v = *st.video_stats;
  Json o = Json::object();
  o["frames"] = v.frames.load();
  o["bytes"] = v.bytes.load();
  o["width"] = v.width.load();
  o["height"] = v.height.load();
  o["decode_us"] = v.decode_us.load();
  o["dropped"] = v.dropped.load();
  o["latency_us"] = st.latency_us.load();
  o["audio_bytes"] = st.audio_bytes.load();
  const auto device = v.vcam_device.get();
  o["vcam_device"] = device ? Json(*device) : Json(nullptr);
  const auto error = v.vcam_error.get();
  o["vcam_error"] = error ? Json(*error) : Json(nullptr);
  const VcamSize size = v.vcam_size.get();
  o["vcam_size"] = Json::array({size.width, size.height});
  return o;
}

Reply setup_vcam(AppState& st) {
  auto r = register_vcam();
  // Whatever the outcome, video-out looks at the camera again at once.
  (void)st.video_tx.try_send(VideoMsg{VideoMsg::VcamRefresh{}});
  if (!r) return Error(r.error().message());
  return Json(*r);
}

// ---- transfer, folder and link commands ----

Reply transfer_state(AppState& st) {
  Json o = transfer_snapshot(st.transfers);
  o["receive_dir"] = path_text(resolve_receive_dir(st).string());
  return o;
}

Reply send_paths(AppState& st, const std::vector<std::string>& paths) {
  auto r = queue_paths(st, paths);
  if (!r) return r.take_error();
  return Json(*r);
}

Reply pick_and_send(AppState& st, AppServices& services, const std::string& kind) {
  std::vector<std::string> paths;
  if (kind == kFolderKind) {
    if (auto folder = services.pick_folder()) paths.push_back(std::move(*folder));
  } else {
    paths = services.pick_files();
  }
  std::erase_if(paths, [](const std::string& p) { return !is_local_path(p); });
  if (paths.empty()) return Json(nullptr);
  return send_paths(st, paths);
}

Reply cancel_transfer(AppState& st, const std::string& id) {
  cancel_item(st.transfers, st.event_sink, id);
  return Json(nullptr);
}

Reply clear_transfers(AppState& st) {
  clear_finished(st.transfers);
  return Json(nullptr);
}

// A received item is only shown in the file manager, never opened or run:
// the path comes from the page, and the file itself from the phone.
Reply open_received(AppState& st, AppServices& services, const std::optional<std::string>& path) {
  struct stat info {};
  if (path && ::stat(path->c_str(), &info) == 0) return from_status(services.reveal_item(*path));
  const auto dir = resolve_receive_dir(st);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(errno_text(ec.value()));
  return from_status(services.open_folder(dir.string()));
}

Reply choose_receive_dir(AppState& st, AppServices& services) {
  if (auto folder = services.pick_folder(); folder && is_local_path(*folder)) {
    auto s = st.settings.lock();
    s->receive_dir = path_text(*folder);
    save_settings(*s);
  }
  return Json(path_text(resolve_receive_dir(st).string()));
}

Reply open_link(AppServices& services, const std::string& url) {
  const std::string_view trimmed = trim_unicode(url);
  if (!is_web_link(trimmed)) return Error(std::string(kNotAWebLink));
  return from_status(services.open_url(std::string(trimmed)));
}

// ---- dispatch ----

struct Call {
  const CoreHandle& core;
  AppServices& services;
  const std::string& name;
  Args args;
  Answer answer;

  AppState& state() const { return *core.state; }
  void reply(Reply r) const { answer->answer(std::move(r)); }

  // Runs `work` on the blocking pool and answers with its result; an
  // exception there becomes a rejection.
  template <class F>
  void on_pool(F work) const {
    services.run_blocking([answer = answer, work = std::move(work)]() mutable {
      try {
        answer->answer(work());
      } catch (const std::exception& e) {
        log::lib().error("command task: {}", e.what());
        answer->answer(Error(std::string(kTaskFailed) + e.what()));
      } catch (...) {
        log::lib().error("command task: unknown exception");
        answer->answer(Error(std::string(kTaskFailed) + "unknown exception"));
      }
    });
  }
};

// Reads one key and hands it on, or answers with the reading error.
#define TAMSORIN_ARG(var, expr) \
  auto var = (expr);            \
  if (!var) return c.reply(var.take_error())

struct Command {
  std::string_view name;
  bool needs_core;
  void (*run)(Call& c);
};

const std::array<Command, 17> kCommands = {{
    {"get_state", true, [](Call& c) { c.reply(snapshot(c.state())); }},
    {"update_settings", true,
     [](Call& c) {
       TAMSORIN_ARG(patch, c.args.any("patch"));
       c.reply(update_settings(c.core, *patch));
     }},
    {"forget_device", true,
     [](Call& c) {
       TAMSORIN_ARG(id, c.args.text("id"));
       c.reply(forget_device(c.state(), *id));
     }},
    {"send_control", true,
     [](Call& c) {
       TAMSORIN_ARG(cmd, c.args.text("cmd"));
       c.reply(send_control(c.state(), *cmd, c.args.optional_any("value")));
     }},
    {"disconnect", true, [](Call& c) { c.reply(disconnect(c.state())); }},
    {"setup_vcam", true, [](Call& c) { c.on_pool([state = c.core.state] { return setup_vcam(*state); }); }},
    {"get_stats", true, [](Call& c) { c.reply(get_stats(c.state())); }},
    {"regenerate_pin", true, [](Call& c) { c.reply(regenerate_pin(c.state())); }},
    {"transfer_state", true, [](Call& c) { c.reply(transfer_state(c.state())); }},
    {"send_text", true,
     [](Call& c) {
       TAMSORIN_ARG(text, c.args.text("text"));
       // The link may take up to its send limit to accept the text: the
       // window's thread must not wait for it.
       c.on_pool([state = c.core.state, text = std::move(*text)] { return from_status(queue_text(*state, text)); });
     }},
    {"send_paths", true,
     [](Call& c) {
       TAMSORIN_ARG(paths, c.args.texts("paths"));
       // Walking a large folder takes a while: off the window's thread.
       c.on_pool([state = c.core.state, paths = std::move(*paths)] { return send_paths(*state, paths); });
     }},
    {"pick_and_send", true,
     [](Call& c) {
       TAMSORIN_ARG(kind, c.args.text("kind"));
       c.on_pool([state = c.core.state, &services = c.services, kind = std::move(*kind)] {
         return pick_and_send(*state, services, kind);
       });
     }},
    {"cancel_transfer", true,
     [](Call& c) {
       TAMSORIN_ARG(id, c.args.text("id"));
       c.reply(cancel_transfer(c.state(), *id));
     }},
    {"clear_transfers", true, [](Call& c) { c.reply(clear_transfers(c.state())); }},
    {"open_received", true,
     [](Call& c) {
       TAMSORIN_ARG(path, c.args.optional_text("path"));
       c.reply(open_received(c.state(), c.services, *path));
     }},
    {"choose_receive_dir", true,
     [](Call& c) {
       c.on_pool([state = c.core.state, &services = c.services] { return choose_receive_dir(*state, services); });
     }},
    {"open_link", false,
     [](Call& c) {
       TAMSORIN_ARG(url, c.args.text("url"));
       c.reply(open_link(c.services, *url));
     }},
}};

// The desktop's own commands beside the seventeen: its audio-cable step. Each
// talks to the sound server, so each waits on the pool.
const std::array<Command, 3> kDesktopCommands = {{
    {"cable_state", false, [](Call& c) { c.on_pool([] { return cable_state_reply(); }); }},
    {"make_cable", false,
     [](Call& c) {
       TAMSORIN_ARG(keep, c.args.any("keep"));
       if (!keep->is_boolean())
         return c.reply(Error("invalid args `keep` for command `make_cable`: expected a boolean"));
       c.on_pool([keep = keep->get<bool>()] { return make_cable_reply(keep); });
     }},
    {"remove_cable", false, [](Call& c) { c.on_pool([] { return remove_cable_reply(); }); }},
}};

#undef TAMSORIN_ARG

const Command* find_command(const std::string& cmd) {
  auto match = [&](const Command& c) { return c.name == cmd; };
  if (auto it = std::find_if(kCommands.begin(), kCommands.end(), match); it != kCommands.end()) return &*it;
  if (auto it = std::find_if(kDesktopCommands.begin(), kDesktopCommands.end(), match); it != kDesktopCommands.end())
    return &*it;
  return nullptr;
}

}  // namespace

bool is_web_link(std::string_view url) {
  const std::string lower = ascii_lower(trim_unicode(url));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

void invoke_handler(const CoreHandle& core, AppServices& services, const std::string& cmd, const nlohmann::json& args,
                    CommandReply reply) {
  auto answer = std::make_shared<OnceReply>(std::move(reply));
  const Command* it = find_command(cmd);
  if (!it) return answer->answer(Error(not_found_text(cmd)));
  if (it->needs_core && !core.state) return answer->answer(Error(not_managed_text(cmd)));
  Call call{core, services, cmd, Args(cmd, args), answer};
  try {
    it->run(call);
  } catch (const std::exception& e) {
    log::lib().error("command {}: {}", cmd, e.what());
    answer->answer(Error("command " + cmd + " failed: " + e.what()));
  } catch (...) {
    log::lib().error("command {}: unknown exception", cmd);
    answer->answer(Error("command " + cmd + " failed"));
  }
}

}  // namespace tamsorin
