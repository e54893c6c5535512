// The cable's modules in the running sound server: listing, loading and
// unloading them, and the server's name, each over one short-lived query.
#include <pulse/pulseaudio.h>

#include "audio/cable_setup.h"
#include "audio/pulse/query.h"

namespace tamsorin {

Result<std::vector<LoadedModule>> loaded_modules() {
  pulse::Query q;
  if (auto st = q.connect(); !st) return st.take_error();
  std::vector<LoadedModule> out;
  auto* op = pa_context_get_module_info_list(
      q.context(),
      [](pa_context*, const pa_module_info* i, int eol, void* ud) {
        // The callback comes once per module and a last time with `eol` set and no module. The
        // strings last only as long as the call, so they are copied here, and null ones become
        // empty.
        if (eol || !i) return;
        static_cast<std::vector<LoadedModule>*>(ud)->push_back(
            {i->index, i->name ? i->name : "", i->argument ? i->argument : ""});
      },
      &out);
  if (auto st = q.wait(op); !st) return st.take_error();
  return out;
}

// Modules load in the given order over one connection, and the first refusal makes it try to
// unload the ones before it.
Status load_modules(const std::vector<CableModule>& modules) {
  pulse::Query q;
  if (auto st = q.connect(); !st) return st.take_error();
  std::vector<uint32_t> done;
  auto undo = [&] {
    // Newest first, so a module that builds on an earlier one goes before it; the results are
    // dropped, since the first failure is what gets reported.
    for (auto it = done.rbegin(); it != done.rend(); ++it)
      (void)q.wait(pa_context_unload_module(q.context(), *it, nullptr, nullptr));
  };
  for (const auto& m : modules) {
    uint32_t index = PA_INVALID_INDEX;
    auto* op = pa_context_load_module(
        q.context(), m.name.c_str(), m.args.c_str(),
        [](pa_context*, uint32_t idx, void* ud) { *static_cast<uint32_t*>(ud) = idx; }, &index);
    auto st = q.wait(op);
    // A refused load still ends its operation normally, so the index is checked too: it stays or
    // comes back as PA_INVALID_INDEX.
    if (!st || index == PA_INVALID_INDEX) {
      const std::string why = st ? q.error_text() : st.error().message();
      undo();
      return Error("the sound server refused " + m.name + ": " + why);
    }
    done.push_back(index);
  }
  return {};
}

Status unload_modules(const std::vector<uint32_t>& indices) {
  if (indices.empty()) return {};
  pulse::Query q;
  if (auto st = q.connect(); !st) return st.take_error();
  // Stops at the first failure; the modules before it stay unloaded and the ones after it are not
  // tried.
  for (uint32_t i : indices) {
    int ok = 0;
    auto* op = pa_context_unload_module(
        q.context(), i, [](pa_context*, int success, void* ud) { *static_cast<int*>(ud) = success; }, &ok);
    if (auto st = q.wait(op); !st) return st.take_error();
    if (!ok) return Error("the sound server did not unload module " + std::to_string(i) + ": " + q.error_text());
  }
  return {};
}

namespace {

struct ServerInfo {
  std::string name;
  DefaultDevices defaults;
};

Result<ServerInfo> server_info() {
  pulse::Query q;
  if (auto st = q.connect(); !st) return st.take_error();
  ServerInfo info;
  auto* op = pa_context_get_server_info(
      q.context(),
      [](pa_context*, const pa_server_info* i, void* ud) {
        if (!i) return;
        auto* out = static_cast<ServerInfo*>(ud);
        if (i->server_name) out->name = i->server_name;
        if (i->default_sink_name) out->defaults.sink = i->default_sink_name;
        if (i->default_source_name) out->defaults.source = i->default_source_name;
      },
      &info);
  if (auto st = q.wait(op); !st) return st.take_error();
  return info;
}

}  // namespace

Result<std::string> sound_server_name() {
  auto info = server_info();
  if (!info) return info.take_error();
  return std::move(info->name);
}

Result<DefaultDevices> default_devices() {
  auto info = server_info();
  if (!info) return info.take_error();
  return std::move(info->defaults);
}

Status set_default_devices(const DefaultDevices& defaults) {
  pulse::Query q;
  if (auto st = q.connect(); !st) return st.take_error();
  auto set = [&](const std::string& name, auto setter) -> Status {
    if (name.empty()) return {};
    int ok = 0;
    auto* op = setter(
        q.context(), name.c_str(), [](pa_context*, int success, void* ud) { *static_cast<int*>(ud) = success; }, &ok);
    if (auto st = q.wait(op); !st) return st.take_error();
    if (!ok) return Error("the sound server did not make " + name + " the default: " + q.error_text());
    return {};
  };
  if (auto st = set(defaults.sink, pa_context_set_default_sink); !st) return st;
  return set(defaults.source, pa_context_set_default_source);
}

}  // namespace tamsorin
