#pragma once
// The virtual audio cable that the program makes itself in the running sound
// server, keeps for the next log-in when asked, and removes again. The cable
// is defined once, in resources/audio-cable.pa, which scripts/cable reads too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tamsorin {

// One module of the cable: its name and its argument text.
struct CableModule {
  std::string name;
  std::string args;
  // The argument that names the device it makes ("sink_name=CABLE_Input"):
  // how a loaded module is known as part of the cable.
  std::string key() const;
};

// The definition's modules in load order.
const std::vector<CableModule>& cable_modules();
// Reads "load-module NAME ARGS" lines; comments and blank lines are skipped.
std::vector<CableModule> parse_cable_definition(std::string_view text);

// ---- the running sound server (src/audio/pulse) ----

// A module loaded in the server.
struct LoadedModule {
  uint32_t index = 0;
  std::string name;
  std::string args;
};
Result<std::vector<LoadedModule>> loaded_modules();
// Loads the modules in order; the first that fails unloads those before it.
Status load_modules(const std::vector<CableModule>& modules);
Status unload_modules(const std::vector<uint32_t>& indices);
// The server's own name ("pulseaudio", "PulseAudio (on PipeWire 0.3.65)").
Result<std::string> sound_server_name();
// The server's default output and input by their device names ("" for none).
struct DefaultDevices {
  std::string sink;
  std::string source;
};
Result<DefaultDevices> default_devices();
// Makes the named devices the defaults; an empty name is left as it is.
Status set_default_devices(const DefaultDevices& defaults);
// A device name of the cable's own: its sink, its sink's monitor or its source.
bool is_cable_device_name(std::string_view device_name);

// ---- what the page sees ----

enum class SoundServer { PulseAudio, PipeWire };
SoundServer server_kind(std::string_view server_name);

struct CableState {
  bool made = false;  // every module of the cable is loaded
  bool kept = false;  // a start-up file of the user's loads it at the next log-in
  std::optional<SoundServer> server;
};

// The start-up files under `config_home` ($XDG_CONFIG_HOME): a pulse.cmd
// drop-in of PipeWire's pulse layer, or a block in PulseAudio's default.pa.
std::filesystem::path pipewire_dropin(const std::filesystem::path& config_home);
std::filesystem::path pulse_default_pa(const std::filesystem::path& config_home);
Status keep_cable(SoundServer server, const std::filesystem::path& config_home);
// Removes both forms; a default.pa keeps every line that is not the cable's.
Status forget_cable(const std::filesystem::path& config_home);
bool cable_kept(const std::filesystem::path& config_home);

Result<CableState> cable_state(const std::filesystem::path& config_home);
// Makes the cable when it is missing, then keeps or forgets it as asked. A
// server that makes the new cable its default output or input gets the user's
// own defaults back, so that nothing the user hears goes into the cable.
Result<CableState> make_cable(bool keep, const std::filesystem::path& config_home);
// Unloads the cable's modules (the microphone side first) and forgets it.
Result<CableState> remove_cable(const std::filesystem::path& config_home);

}  // namespace tamsorin
