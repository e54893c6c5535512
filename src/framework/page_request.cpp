/*
 * Turns the path of a page request into a complete response taken from the embedded asset table.
 * The path is decoded, rebuilt as a table key with a leading slash and looked up, with a short
 * list of fallbacks when the key is absent. The key that finally answered, not the one asked for,
 * decides the content type and which hashes go into the security policy. Nothing is kept between
 * calls: the result depends only on the arguments.
 */
#include "framework/page_request.h"

#include "util/log.h"
#include "util/text.h"

namespace tamsorin::fw {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result still points into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a short text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Works in two passes, because one character may be spread over several escapes: "%C3%A9" first
// becomes two bytes, and only together are they "é". Decoding happens once, so "%2541" gives
// "%41".
std::string percent_decode_lossy(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there; "%4" at the end and "%zz" stay as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, a slash.
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_at(bytes, i).length;
    // Length 0 means no valid character starts here. Stepping a single byte keeps the loop moving
    // and lets a good character right after it survive.
    if (n == 0) {
      out += kReplacementChar;
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

// The comparison is case-sensitive: "/a.png" is image/png, "/a.PNG" falls through to the default.
std::string mime_for(std::string_view key) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},          {".png", "image/png"},
      {".woff2", "font/woff2"}, {".svg", "image/svg+xml"},  {".json", "application/json"}, {".jpg", "image/jpeg"},
  };
  for (const auto& k : kKinds)
    if (ends_with(key, k.ext)) return std::string(k.mime);
  return "application/octet-stream";
}

// Splits the policy into directives, extends two of them and joins it again. With one script hash
// H, "script-src a;;" becomes "script-src a 'self' H". A directive the policy lacks is not
// created.
std::string csp_for_page(std::string_view policy, const std::vector<PolicyHash>& hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  size_t start = 0;
  // After the last part start is size + 1, which ends the loop; an empty policy takes one turn and
  // yields nothing.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = trim(policy.substr(start, end - start));
    if (!part.empty()) {
      Directive d;
      size_t p = 0;
      while (p < part.size()) {
        size_t q = part.find_first_of(" \t", p);
        if (q == std::string_view::npos) q = part.size();
        // Two blanks in a row give an empty word, skipped here; the first real word is the name,
        // the rest are sources.
        if (q > p) {
          if (d.name.empty())
            d.name = std::string(part.substr(p, q - p));
          else
            d.sources.emplace_back(part.substr(p, q - p));
        }
        p = q + 1;
      }
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  // Keeps a source that the policy already lists from appearing twice.
  auto add = [](Directive& d, const std::string& src) {
    for (const auto& s : d.sources)
      if (s == src) return;
    d.sources.push_back(src);
  };
  for (auto& d : directives) {
    if (d.name == "script-src") {
      add(d, "'self'");
      for (const auto& h : hashes)
        if (h.kind == PolicyHash::Kind::Script) add(d, h.value);
    } else if (d.name == "style-src") {
      for (const auto& h : hashes)
        if (h.kind == PolicyHash::Kind::Style) add(d, h.value);
    }
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

PageResponse resolve_page_request(const AssetTable& table, std::string_view raw_path,
                                  const std::optional<std::string>& policy) {
  std::string_view p = raw_path;
  // Cuts one trailing slash, so "/" becomes empty and then "index.html", and "/docs/" asks for
  // "docs".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_lossy(p);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  std::string key;
  size_t start = 0;
  // Splitting comes after decoding, so an escaped slash separates too. Empty pieces vanish and
  // backslashes become slashes: "a//b\c" gives "/a/b/c".
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (end > start) key += "/" + path.substr(start, end - start);
    start = end + 1;
  }
  // Reached when only separators were left, as for "//".
  if (key.empty()) key = "/";

  PageResponse r;
  std::optional<std::string> body = table.get_file(key);
  if (!body) {
    // For "/about" the order is "/about.html", "/about/index.html", "/index.html". A missing image
    // thus also gets the start page, with status 200 and the type text/html.
    const std::string tries[] = {key + ".html", key + "/index.html", "/index.html"};
    for (const auto& t : tries) {
      log::framework().debug("asset {} not found; trying {}", key, t);
      body = table.get_file(t);
      if (body) {
        key = t;
        break;
      }
    }
  }
  // Only possible when the table has no "/index.html" either; key and csp stay unset.
  if (!body) {
    std::string text = "asset not found: " + path;
    log::framework().error("{}", text);
    r.status = 500;
    r.mime = "text/plain";
    r.body = std::move(text);
    return r;
  }
  r.key = key;
  r.mime = mime_for(key);
  r.body = std::move(*body);
  if (ends_with(key, ".html") && policy) r.csp = csp_for_page(*policy, table.policy_hashes(key));
  return r;
}

}  // namespace tamsorin::fw
