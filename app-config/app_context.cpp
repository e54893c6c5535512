#include "app_context.h"

#include "embedded_data.h"
#include "util/log.h"

namespace tamsorin {

std::string content_security_policy() {
  return "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
         "connect-src 'self'";
}

fw::AssetTable embedded_asset_table() {
  std::vector<fw::AssetEntry> files;
  for (size_t i = 0; i < appcfg::kUiFileCount; ++i)
    files.push_back({appcfg::kUiFiles[i].path, {appcfg::kUiFiles[i].data, appcfg::kUiFiles[i].size}});
  std::vector<fw::PolicyHash> hashes;
  for (size_t i = 0; i < appcfg::kBridgeScriptCount; ++i)
    hashes.push_back({fw::PolicyHash::Kind::Script, appcfg::kBridgeScripts[i].hash});
  return fw::AssetTable(std::move(files), std::move(hashes), {{"/index.html", {}}});
}

fw::WindowGrant window_grant() {
  fw::WindowGrant g;
  const fw::GrantEntry main{true, {kMainWindow}, std::nullopt};
  for (const char* key : {"app|name", "app|version", "app|identifier", "event|listen", "event|unlisten", "event|emit",
                          "dialog|message", "window|title", "window|inner_size"})
    g.allowed[key] = {main};
  // The 1 in the second entry is the key of the scope stored in command_scopes on the next line,
  // so the two have to change together.
  g.allowed["opener|open_url"] = {main, fw::GrantEntry{true, {kMainWindow}, 1}};
  g.command_scopes[1] = fw::Scope{{"https://*"}, {}};
  g.global_scopes["opener"] = fw::Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return g;
}

namespace {

std::vector<fw::IconImage> load_window_icon() {
  std::vector<fw::IconImage> out;
  for (size_t i = 0; i < appcfg::kIconPngCount; ++i) {
    auto img = fw::decode_png(appcfg::kIconPngs[i].data, appcfg::kIconPngs[i].size);
    if (!img) {
      log::lib().warn("failed to load the default window icon from the application icon resource: {}",
                      img.error().message());
      // One bad image discards those already decoded: if the second of three fails, the caller
      // gets an empty list and carries on without an icon.
      return {};
    }
    out.push_back(std::move(*img));
  }
  // Only an icon count of zero leads here with an empty list, since a decoding failure has already
  // returned.
  if (out.empty())
    log::lib().warn("failed to load the default window icon from the application icon resource: {}",
                    "no icon embedded");
  return out;
}

}  // namespace

Result<fw::AppContext> generated_context(fw::AssetTable assets) {
  fw::AppContext c;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.identifier = kAppIdentifier;

  fw::WindowConfig w;
  w.label = kMainWindow;
  w.title = kProductName;
  w.page = "index.html";
  w.width = kWindowWidth;
  w.height = kWindowHeight;
  w.min_width = kWindowMinWidth;
  w.min_height = kWindowMinHeight;
  w.center = true;
  w.file_drop = true;
  w.zoom_hotkeys = false;
  // A page of cards and one small preview: the GPU compositor would redraw the whole window for
  // each step of the waiting dot, a core's worth of work on machines without GPU compositing.
  w.gpu_compositing = false;
  c.windows.push_back(w);

  c.csp = content_security_policy();
  c.global_bridge = true;
  c.assets = std::make_shared<const fw::AssetTable>(std::move(assets));
  c.default_window_icon = load_window_icon();

  auto version = fw::parse_semver(kAppVersion);
  if (!version) return version.take_error();
  c.package = fw::PackageInfo{kProductName, *version, kProductName,
                              "Tamsorin - use your phone as a webcam, microphone and speaker", "tamsorin-desktop"};
  c.grant = window_grant();
  for (size_t i = 0; i < appcfg::kBridgeScriptCount; ++i)
    c.bridge_scripts.emplace_back(appcfg::kBridgeScripts[i].source);
  return c;
}

}  // namespace tamsorin
