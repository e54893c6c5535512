#pragma once
// How a request of the web view for a path of our own origin is answered
// from the embedded files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets.h"

namespace tamsorin::fw {

struct PageResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::string key;                 // the table key that answered ("" on failure)
  std::optional<std::string> csp;  // the Content-Security-Policy header, HTML only
};

// Decodes percent escapes; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);

// The content type of a file, by its extension.
std::string mime_for(std::string_view key);

// The policy for one page: 'self' made sure of in script-src and the
// hashes added to script-src and style-src.
std::string csp_for_page(std::string_view policy, const std::vector<PolicyHash>& hashes);

// Resolves `raw_path` (still percent-encoded, as WebKit gives it) against the
// table with the fallbacks ".html", "/index.html" and finally "index.html".
PageResponse resolve_page_request(const AssetTable& table, std::string_view raw_path,
                                  const std::optional<std::string>& policy);

}  // namespace tamsorin::fw
