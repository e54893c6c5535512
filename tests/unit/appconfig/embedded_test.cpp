// The configuration as the program is built with it: the real page files,
// the real bridge scripts and the window's grant.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app_context.h"
#include "embedded_data.h"
#include "framework/page_request.h"

using namespace tamsorin;

namespace {

// Compares what is compiled into the program with the source tree at run time, and checks the
// rules applied to it. The tests read the same files from TAMSORIN_SOURCE_DIR and compare bytes,
// hashes and scripts with the embedded table, so a stale build fails here. A file that cannot be
// opened reads as an empty string and shows up as a mismatch, not as an error of its own. The
// later tests feed the table to page requests and to the generated context, and ask the window's
// grant about single commands and addresses.
std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(TAMSORIN_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a script hash as a content security policy spells it, quotes included. The digest is
// computed here with GLib, so the embedded hashes are checked against a separate calculation.
std::string sha256_policy_hash(const std::string& text) {
  GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(c, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 d[32];
  // In and out: the room in the buffer goes in, the number of bytes written comes back and sets
  // how much is encoded.
  gsize n = sizeof d;
  g_checksum_get_digest(c, d, &n);
  g_checksum_free(c);
  gchar* b = g_base64_encode(d, n);
  // The text is copied into the string before GLib's buffer is freed.
  std::string out = std::string("'sha256-") + b + "'";
  g_free(b);
  return out;
}

}  // namespace

TEST(EmbeddedFiles, HoldThePageFilesExactly) {
  auto table = embedded_asset_table();
  std::set<std::string> paths;
  for (const auto& e : table.file_entries()) {
    paths.insert(e.path);
    auto decoded = table.get_file(e.path);
    ASSERT_TRUE(decoded) << e.path;
    // Table paths begin with a slash, so "/app.js" is read from "ui/app.js".
    EXPECT_EQ(*decoded, source_file("ui" + e.path)) << e.path;
  }
  // Compared as whole sets, so a file missing from the table fails just as an extra one does.
  // Adding or removing a page file means changing this list too.
  const std::set<std::string> expected = {"/index.html",
                                          "/app.js",
                                          "/common.js",
                                          "/pages/home.js",
                                          "/pages/screen.js",
                                          "/pages/camera.js",
                                          "/pages/audio.js",
                                          "/pages/setup.js",
                                          "/pages/guide.js",
                                          "/pages/settings.js",
                                          "/pages/share.js",
                                          "/pages/intro.js",
                                          "/styles.css",
                                          "/icons.js",
                                          "/i18n.js",
                                          "/logo.png",
                                          "/fonts/plus-jakarta-sans-latin-wght-normal.woff2",
                                          "/fonts/plus-jakarta-sans-latin-ext-wght-normal.woff2",
                                          "/fonts/hind-siliguri-bengali-400-normal.woff2",
                                          "/fonts/hind-siliguri-bengali-500-normal.woff2",
                                          "/fonts/hind-siliguri-bengali-600-normal.woff2",
                                          "/fonts/hind-siliguri-bengali-700-normal.woff2",
                                          "/fonts/jetbrains-mono-latin-wght-normal.woff2"};
  EXPECT_EQ(paths, expected);
  auto logo = table.get_file("/logo.png");
  ASSERT_TRUE(logo);
  // Decoding proves that the binary file came through as a usable image, beyond having equal
  // bytes.
  auto img = fw::decode_png(reinterpret_cast<const uint8_t*>(logo->data()), logo->size());
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, 256);
  EXPECT_EQ(img->height, 256);
}

TEST(EmbeddedFiles, PolicyHashesAreThoseOfTheBridgeScripts) {
  auto table = embedded_asset_table();
  auto hashes = table.policy_hashes("/index.html");
  // The order matters: hash i is compared with script i.
  const char* scripts[] = {"app-config/bridge/core.js", "app-config/bridge/dialog.js", "app-config/bridge/opener.js"};
  ASSERT_EQ(hashes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hashes[i].kind, fw::PolicyHash::Kind::Script);
    // 8 characters of 'sha256- with its opening quote, 44 of base64 for 32 bytes, and the closing
    // quote make 53.
    EXPECT_EQ(hashes[i].value.size(), 53u);
    EXPECT_EQ(hashes[i].value, sha256_policy_hash(source_file(scripts[i]))) << scripts[i];
  }
  // A path that is not in the table still gets three hashes.
  EXPECT_EQ(table.policy_hashes("/other.html").size(), 3u);
}

TEST(EmbeddedFiles, PageRequestsOfTheRealPage) {
  auto table = embedded_asset_table();
  const auto policy = std::optional<std::string>(content_security_policy());
  // Names match by case, so "/Styles.css" falls back to the index page, as does the bare folder
  // "/fonts/". An escaped dot is decoded before the lookup, and a slash after a file name is
  // ignored.
  struct Case {
    const char *path, *key;
  } cases[] = {{"/", "/index.html"},           {"", "/index.html"},        {"/styles.css", "/styles.css"},
               {"/Styles.css", "/index.html"}, {"/fonts/", "/index.html"}, {"/logo%2Epng", "/logo.png"},
               {"/index", "/index.html"},      {"/app.js/", "/app.js"}};
  for (const auto& c : cases) EXPECT_EQ(fw::resolve_page_request(table, c.path, policy).key, c.key) << c.path;
  auto page = fw::resolve_page_request(table, "/index", policy);
  ASSERT_TRUE(page.csp);
  auto h = table.policy_hashes("/index.html");
  // The three hashes join the script-src list after 'self', in table order and parted by spaces;
  // the other directives stay as configured.
  EXPECT_EQ(*page.csp,
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' " +
                h[0].value + " " + h[1].value + " " + h[2].value + "; connect-src 'self'");
  // A script is served without a policy, even though one was passed in.
  EXPECT_FALSE(fw::resolve_page_request(table, "/app.js", policy).csp);
}

TEST(Context, TheWindowAndTheProgramAsConfigured) {
  auto ctx = generated_context(embedded_asset_table());
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(ctx->product_name, "Tamsorin");
  EXPECT_EQ(ctx->version, "1.2.1");
  EXPECT_EQ(ctx->identifier, "app.tamsorin.desktop");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tamsorin");
  EXPECT_EQ(w.width, 1180);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 940);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.file_drop);
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_FALSE(w.gpu_compositing);
  EXPECT_EQ(ctx->package.name, "Tamsorin");
  EXPECT_EQ(ctx->package.crate_name, "tamsorin-desktop");
  EXPECT_EQ(ctx->package.description, "Tamsorin - use your phone as a webcam, microphone and speaker");
  EXPECT_EQ(ctx->package.version.major, 1u);
  EXPECT_EQ(ctx->package.version.minor, 2u);
  EXPECT_EQ(ctx->package.version.patch, 1u);
  ASSERT_EQ(ctx->bridge_scripts.size(), 3u);
  EXPECT_EQ(ctx->bridge_scripts[0], source_file("app-config/bridge/core.js"));
  std::set<int> sizes;
  for (const auto& icon : ctx->default_window_icon) {
    EXPECT_EQ(icon.width, icon.height);
    // Four bytes a pixel: a 16 by 16 icon holds 1024.
    EXPECT_EQ(icon.rgba.size(), size_t(icon.width) * icon.height * 4);
    sizes.insert(icon.width);
  }
  // The set checks which sizes exist, not how many icons there are: two of one size would count
  // once.
  EXPECT_EQ(sizes, (std::set<int>{16, 32, 48, 64, 128, 256}));
}

TEST(Grant, TheWindowMayListenAndOpenOnlyTheseAddresses) {
  const auto g = window_grant();
  // The grant is asked with a window label and a flag; further down the same label with the flag
  // false is refused "listen".
  const fw::CallOrigin ours{"main", true};
  for (const char* cmd : {"listen", "unlisten"}) EXPECT_TRUE(fw::check_command(g, "event", cmd, ours)) << cmd;
  for (auto [plugin, cmd] : {std::pair{"window", "close"},
                             {"window", "set_size"},
                             {"window", "hide"},
                             {"webview", "create"},
                             {"menu", "new"},
                             {"tray", "new"}})
    EXPECT_FALSE(fw::check_command(g, plugin, cmd, ours)) << plugin << "|" << cmd;
  // Shows that the window plugin is not shut out as a whole: this query passes while "close",
  // "set_size" and "hide" are refused.
  EXPECT_TRUE(fw::check_command(g, "window", "inner_size", ours));
  EXPECT_FALSE(fw::check_command(g, "event", "listen", fw::CallOrigin{"main", false}));
  auto scopes = fw::check_command(g, "opener", "open_url", ours);
  // Must hold before the scopes are dereferenced in the loop below.
  ASSERT_TRUE(scopes);
  struct Case {
    const char* url;
    bool open;
  } cases[] = {{"https://tamsorin.app/", true}, {"http://example.org/x", true},   {"mailto:help@example.org", true},
               {"tel:+8801700000000", true},    {"file:///etc/passwd", false},    {"ftp://example.org/", false},
               {"javascript:void(0)", false},   {"tamsorin://localhost/", false}, {"about:blank", false}};
  // A granted command is not enough by itself; the address must also fit the scopes that came with
  // the grant.
  for (const auto& c : cases) EXPECT_EQ(fw::scopes_allow(*scopes, c.url), c.open) << c.url;
}
