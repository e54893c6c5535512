#pragma once
// The application's configuration for the framework: its window, the page's
// security policy, the embedded files, the window's permission grant and the
// bridge scripts.
#include <string>

#include "framework/context.h"
#include "util/result.h"

namespace tamsorin {

inline constexpr const char* kProductName = "Tamsorin";
inline constexpr const char* kAppVersion = "1.2.1";
inline constexpr const char* kAppIdentifier = "app.tamsorin.desktop";
inline constexpr const char* kMainWindow = "main";
inline constexpr int kWindowWidth = 1180, kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 940, kWindowMinHeight = 640;

// The page's policy. connect-src names our own origin only: the bridge is a
// message channel that no connection rule touches, so the page reaches no
// network address at all.
std::string content_security_policy();

// The embedded page files (13 Brotli streams), the bridge scripts' hashes as
// the global script hashes and "/index.html" without inline hashes.
fw::AssetTable embedded_asset_table();

// The grant of the window "main": event listening and the opener's
// addresses ("mailto:", "tel:", "http://", "https://"), plus reading the
// program's name and the window's title and size.
fw::WindowGrant window_grant();

// The finished configuration; takes the table over.
Result<fw::AppContext> generated_context(fw::AssetTable assets);

}  // namespace tamsorin
