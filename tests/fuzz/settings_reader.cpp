// Feeds arbitrary text to the settings file's reader: no crash, and settings
// it accepts read back the same from each form they are written in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = tamsorin::settings_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  auto pretty = tamsorin::settings_from_text(tamsorin::settings_to_pretty(*s));
  if (!pretty || *pretty != *s) __builtin_trap();
  std::string compact;
  tamsorin::settings_to_json(*s, compact);
  auto again = tamsorin::settings_from_text(compact);
  if (!again || *again != *s) __builtin_trap();
  auto value = tamsorin::settings_from_value(tamsorin::settings_to_value(*s));
  if (!value || *value != *s) __builtin_trap();
  return 0;
}
