#pragma once
// What the framework is built from: the program's identity, its windows, the
// page's security policy, the embedded files, the permission grant and the
// bridge scripts. Constant once built.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "framework/permissions.h"

namespace tamsorin::fw {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";  // a path inside our own origin
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true, decorations = true;
  bool visible = true, focus = true;
  bool file_drop = true;
  bool zoom_hotkeys = false;
  // Off: the page is painted on the CPU, where only what changes is drawn again; on, every
  // change composites the whole view, which costs a core on software GL.
  bool gpu_compositing = true;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

// Parses "1.2.1", "1.2.1-rc.1+b5"; the error names the text.
Result<SemVer> parse_semver(const std::string& text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// One picture of the window icon, 8-bit RGBA rows without padding.
struct IconImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes a PNG into RGBA (needs no display).
Result<IconImage> decode_png(const uint8_t* data, size_t size);

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // also the single-instance name on the session bus
  std::vector<WindowConfig> windows;
  std::optional<std::string> csp;
  bool global_bridge = true;
  PackageInfo package;
  std::vector<IconImage> default_window_icon;  // empty: none
  std::shared_ptr<const AssetTable> assets;
  WindowGrant grant;
  std::vector<std::string> bridge_scripts;  // put into every page at document start, in order
};

// Our own origin: the custom scheme registered with WebKit.
inline constexpr const char* kScheme = "tamsorin";
inline constexpr const char* kOrigin = "tamsorin://localhost";

}  // namespace tamsorin::fw
