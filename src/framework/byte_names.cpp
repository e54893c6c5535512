#include "framework/byte_names.h"

#include <cstdio>

namespace tamsorin::fw {
namespace {

// Inside parsed strings a kept byte is U+FDD0 (a noncharacter, never text)
// followed by U+0080 + (byte - 0x80), as UTF-8.
constexpr std::string_view kMark = "\xEF\xB7\x90";

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8_length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
  return len;
}

bool hex4(std::string_view s, size_t at, unsigned& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[at + k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= unsigned(c - 'A' + 10);
    else
      return false;
  }
  return true;
}

void restore(nlohmann::json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    if (s.find(kMark) == std::string::npos) return;
    std::string out;
    for (size_t i = 0; i < s.size();) {
      if (s.compare(i, kMark.size(), kMark) == 0 && i + kMark.size() + 2 <= s.size()) {
        const auto a = static_cast<unsigned char>(s[i + 3]), b = static_cast<unsigned char>(s[i + 4]);
        if ((a == 0xC2 || a == 0xC3) && (b & 0xC0) == 0x80) {
          out += static_cast<char>(((a & 0x03) << 6) | (b & 0x3F));
          i += kMark.size() + 2;
          continue;
        }
      }
      out += s[i++];
    }
    s = std::move(out);
  } else if (j.is_structured()) {
    for (auto& v : j) restore(v);
  }
}

}  // namespace

std::string json_string_keeping_bytes(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    // The mark itself goes as kept bytes, so that a name holding it is never
    // read back as a kept byte.
    const size_t len = s.compare(i, kMark.size(), kMark) == 0 ? 0 : utf8_length(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\udc%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (len == 1 && (c < 0x20 || c == '"' || c == '\\')) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

nlohmann::json parse_page_json(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  unsigned prev_high = 0;  // the escape just before was a high surrogate
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      unsigned v = 0;
      if (text[i + 1] == 'u' && hex4(text, i + 2, v)) {
        // A low surrogate of our range with no high one before it is a kept byte.
        if (v >= 0xDC80 && v <= 0xDCFF && !prev_high) {
          const unsigned byte = v - 0xDC00;
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\ufdd0\\u%04x", byte);
          t += buf;
        } else {
          t.append(text.substr(i, 6));
        }
        prev_high = v >= 0xD800 && v <= 0xDBFF;
        i += 6;
        continue;
      }
      t.append(text.substr(i, 2));  // any other escape, "\\" included, passes whole
      i += 2;
      prev_high = 0;
      continue;
    }
    t += text[i++];
    prev_high = 0;
  }
  nlohmann::json j = nlohmann::json::parse(t, nullptr, false);
  if (!j.is_discarded()) restore(j);
  return j;
}

}  // namespace tamsorin::fw
