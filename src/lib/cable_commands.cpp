/*
 * Answers the cable commands: each reply finds the data folder, runs its cable operation there and
 * converts the result with to_json, passing errors on.
 */
#include "lib/cable_commands.h"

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

Result<nlohmann::json> make_cable_reply(bool keep) {
  auto home = app_data_dir();
  // Refused before make_cable runs, because it needs the folder.
  if (!home) return Error(kNoConfigFolder);
  return to_json(make_cable(keep, *home));
}

Result<nlohmann::json> remove_cable_reply() {
  auto home = app_data_dir();
  if (!home) return Error(kNoConfigFolder);
  return to_json(remove_cable(*home));
}

}  // namespace tamsorin
