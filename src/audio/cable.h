#pragma once
// The playback side of the virtual audio cable, found by its name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device.h"

namespace tamsorin {

// True when the lower-cased name holds "cable input", "vb-audio virtual cable"
// or "tamsorin".
bool is_cable_name(std::string_view name);

// The device is the cable by its name; the cable's sound is the phone's own
// microphone, so it is never captured as the PC's sound.
bool is_cable_device(const AudioDevice& device);

// The first device, in the given order, whose name matches; nameless devices
// are passed over.
std::optional<AudioDevice> pick_cable_device(std::vector<AudioDevice> devices);

// Lists the output devices and picks the cable; none when the listing fails.
std::optional<AudioDevice> find_cable_device();
// The same, but a listing that failed because the server did not answer in
// time is an error, so that a stuck server is not reported as a missing cable.
// Another failed listing gives none, with its reason in `why` when asked.
Result<std::optional<AudioDevice>> find_cable_device_checked(std::string* why = nullptr);

// Full Unicode lower-casing of UTF-8 text; bytes that are not UTF-8 pass as
// they are.
std::string lower_utf8(std::string_view s);

}  // namespace tamsorin
