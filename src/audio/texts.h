#pragma once
// The audio road's texts, as the page, the phone and the logs see them.

namespace tamsorin::audio_text {

inline constexpr const char* kNoCable = "VB-CABLE is not installed";
inline constexpr const char* kNoOutput = "no output device";
inline constexpr const char* kUnsupportedFormat = "unsupported sample format {}";
inline constexpr const char* kMicStreamWarning = "mic stream: {}";
inline constexpr const char* kLoopbackWarning = "loopback stream: {}";
inline constexpr const char* kLoopbackSuffix = " (loopback)";
// Log lines for a device that is missing because the server could not be
// asked: the device may well be there, so the line says what went wrong.
inline constexpr const char* kNoCableBecause = "virtual microphone: the sound server could not be asked for the cable: {}";
inline constexpr const char* kNoOutputBecause =
    "speaker capture: the sound server could not be asked for the output device: {}";

inline constexpr const char* kMicDetailFound = "Playing into \"{}\". In apps choose the microphone \"CABLE Output\".";
inline constexpr const char* kMicDetailMissing = "Make the audio cable to get a virtual microphone.";
inline constexpr const char* kSpeakerDetailFound = "Capturing \"{}\"";
inline constexpr const char* kSpeakerDetailMissing = "No output device";
// Capturing the cable would send the phone its own microphone back.
inline constexpr const char* kSpeakerDetailCable =
    "The default output is the audio cable \"{}\": choose your speakers as the default output to hear the PC on "
    "the phone.";
inline constexpr const char* kOutputIsCable = "the default output is the audio cable \"{}\"";
inline constexpr const char* kFixNone = "none";
inline constexpr const char* kFixCable = "win_vbcable";

inline constexpr const char* kMicRateRefused =
    "the microphone's sample rate of {} Hz is not supported (8000 to 192000 Hz)";
inline constexpr const char* kMicChannelsRefused = "the microphone's {} channels are not supported (at most 8)";

}  // namespace tamsorin::audio_text
