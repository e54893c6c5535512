#include "framework/byte_names.h"

#include <cstdio>

#include "util/text.h"

namespace tamsorin::fw {
namespace {

// Inside parsed strings a kept byte is U+FDD0 (a noncharacter, never text)
// followed by U+0080 + (byte - 0x80), as UTF-8.
constexpr std::string_view kMark = "\xEF\xB7\x90";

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

bool holds_mark(const nlohmann::json& j) {
  if (j.is_string()) return j.get_ref<const std::string&>().find(kMark) != std::string::npos;
  if (j.is_structured())
    for (const auto& v : j)
      if (holds_mark(v)) return true;
  return false;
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
    const size_t len = s.compare(i, kMark.size(), kMark) == 0 ? 0 : utf8_at(s, i).length;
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
  return nlohmann::json::parse(t, nullptr, false);
}

Status restore_path_bytes(nlohmann::json& args) {
  if (!args.is_object()) return {};
  // Only paths may carry kept bytes; looked at before the paths are restored,
  // since a restored name may hold the mark's own bytes.
  for (auto it = args.begin(); it != args.end(); ++it)
    if (it.key() != "path" && it.key() != "paths" && holds_mark(*it)) return Error(kNotUnicode);
  for (const char* key : {"path", "paths"})
    if (auto it = args.find(key); it != args.end()) restore(*it);
  return {};
}

}  // namespace tamsorin::fw
