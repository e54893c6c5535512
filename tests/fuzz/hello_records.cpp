// Feeds arbitrary text to the readers of HELLO and of the stream configuration
// and writes back what they accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto h = tamsorin::read_hello(text)) {
    tamsorin::SessionInfo s;
    s.device_id = h->device_id;
    s.device_name = h->device_name;
    (void)tamsorin::session_info_json(s);
  }
  if (auto c = tamsorin::read_stream_config(text)) {
    // What was accepted reads back the same from its own JSON form.
    auto again = tamsorin::read_stream_config(tamsorin::to_json(*c).dump());
    if (!again || tamsorin::to_json(*again) != tamsorin::to_json(*c)) __builtin_trap();
  }
  return 0;
}
