#include "lib/cable_commands.h"

#include "audio/audio.h"
#include "audio/cable_setup.h"
#include "platform/folders.h"

namespace tamsorin {
namespace {

constexpr const char* kNoConfigFolder = "no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";

Result<nlohmann::json> to_json(Result<CableState> r) {
  if (!r) return r.take_error();
  // Stays null when the state names no server; any server other than PipeWire is reported as
  // "pulseaudio".
  nlohmann::json server = nullptr;
  if (r->server) server = *r->server == SoundServer::PipeWire ? "pipewire" : "pulseaudio";
  return nlohmann::json{{"made", r->made}, {"kept", r->kept}, {"server", server}};
}

}  // namespace

Result<nlohmann::json> cable_state_reply() {
  auto home = app_data_dir();
  if (!home) return Error(kNoConfigFolder);
  return to_json(cable_state(*home));
}

// The page reads the devices again after a change of the cable: the status
// it then gets is asked here, on the pool's thread, not left to the asker.
Result<nlohmann::json> make_cable_reply(bool keep) {
  auto home = app_data_dir();
  if (!home) return Error(kNoConfigFolder);
  auto r = to_json(make_cable(keep, *home));
  (void)refresh_audio_status();
  return r;
}

Result<nlohmann::json> remove_cable_reply() {
  auto home = app_data_dir();
  if (!home) return Error(kNoConfigFolder);
  auto r = to_json(remove_cable(*home));
  (void)refresh_audio_status();
  return r;
}

}  // namespace tamsorin
