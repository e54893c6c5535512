// Until the audio device layer exists: a machine without the devices.
#include "audio/audio.h"

namespace tamsorin {

Result<std::unique_ptr<MicSink>> start_virtual_mic(uint32_t, uint16_t) { return Error("VB-CABLE is not installed"); }

Result<std::unique_ptr<CaptureSource>> start_speaker_capture(bool, SpeakerSink) { return Error("no output device"); }

AudioStatus audio_status() {
  return {false, "Install the free VB-CABLE driver to get a virtual microphone.", "win_vbcable", false,
          "No output device"};
}

}  // namespace tamsorin
