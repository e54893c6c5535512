#include "audio/cable.h"

#include <locale.h>
#include <wctype.h>

namespace tamsorin {
namespace {

// Searched for in a lowered name, so each fragment must itself be lower case.
constexpr std::string_view kCableFragments[] = {"cable input", "vb-audio virtual cable", "tamsorin"};

locale_t utf8_locale() {
  // Made once and never freed; a separate locale keeps the mapping independent of the one the
  // process has set. If it cannot be made, only A to Z are lowered.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string lower_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8_locale();
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, 0 when it cannot start a sequence. The bytes C3 89 have
    // length 2 and decode to (3 << 6) | 9 = C9, which lowers to E9 and is written as C3 A9.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      // Only this byte is passed through; decoding tries again at the next one, so a broken
      // sequence does not swallow valid text behind it.
      out += s[i];
      ++i;
      continue;
    }
    char32_t lower = c;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') lower = c + 32;
    } else if (loc) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
    put_utf8(out, lower);
    i += len;
  }
  return out;
}

bool is_cable_name(std::string_view name) {
  const std::string lower = lower_utf8(name);
  for (auto f : kCableFragments)
    if (lower.find(f) != std::string::npos) return true;
  return false;
}

bool is_cable_device(const AudioDevice& device) {
  auto name = device_name(device);
  return name && is_cable_name(*name);
}

std::optional<AudioDevice> pick_cable_device(std::vector<AudioDevice> devices) {
  for (auto& d : devices)
    if (is_cable_device(d)) return std::move(d);
  return std::nullopt;
}

Result<std::optional<AudioDevice>> find_cable_device_checked(std::string* why) {
  auto list = list_output_devices();
  if (!list) {
    // The timeout is told from other failures by its message alone, so the device layer has to
    // return exactly this text.
    if (list.error().message() == kServerTimeoutText) return list.take_error();
    if (why) *why = list.error().message();
    return std::optional<AudioDevice>();
  }
  return pick_cable_device(std::move(*list));
}

std::optional<AudioDevice> find_cable_device() {
  auto r = find_cable_device_checked();
  return r ? std::move(*r) : std::nullopt;
}

}  // namespace tamsorin
