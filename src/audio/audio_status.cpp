#include <spdlog/fmt/fmt.h>

#include "audio/audio.h"
#include "audio/cable.h"
#include "audio/device.h"
#include "audio/texts.h"

namespace tamsorin {

AudioStatus audio_status() {
  using namespace audio_text;
  AudioStatus st;
  if (auto cable = find_cable_device()) {
    auto name = device_name(*cable);
    st.mic_ready = true;
    st.mic_detail = fmt::format(fmt::runtime(kMicDetailFound), name ? *name : std::string());
    st.mic_fix = kFixNone;
  } else {
    st.mic_detail = kMicDetailMissing;
    st.mic_fix = kFixCable;
  }
  auto out = default_output_device();
  if (out && *out) {
    st.speaker_ready = true;
    auto name = device_name(**out);
    st.speaker_detail = name ? fmt::format(fmt::runtime(kSpeakerDetailFound), *name) : kSpeakerDetailMissing;
  } else {
    st.speaker_detail = kSpeakerDetailMissing;
  }
  return st;
}

}  // namespace tamsorin
