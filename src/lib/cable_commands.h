#pragma once
// The commands of the desktop's own audio-cable step: the cable made, kept for
// the next log-in, or removed, from the window.
#include <nlohmann/json.hpp>

#include "util/result.h"

namespace tamsorin {

// {"made", "kept", "server"}: server "pipewire", "pulseaudio" or null when no
// sound server answers.
Result<nlohmann::json> cable_state_reply();
Result<nlohmann::json> make_cable_reply(bool keep);
Result<nlohmann::json> remove_cable_reply();

}  // namespace tamsorin
