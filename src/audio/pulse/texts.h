#pragma once
// The sound server layer's own texts and names.

namespace tamsorin::pulse {

inline constexpr const char* kClientName = "Tamsorin";
inline constexpr const char* kCannotReach = "cannot reach the audio server";
inline constexpr const char* kServerLost = "the connection to the audio server broke";

}  // namespace tamsorin::pulse
