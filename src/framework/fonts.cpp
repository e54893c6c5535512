#include "framework/fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <glib.h>
#include <glib/gstdio.h>

#include <optional>
#include <string>

#include "util/log.h"

namespace tamsorin::fw {
namespace {

constexpr std::string_view kFontsPrefix = "/fonts/";

// U+0995, BENGALI LETTER KA.
constexpr FT_ULong kBengaliKa = 0x0995;

// The plain font file inside a compressed web font: the toolkit's shaper
// reads font files itself and knows no WOFF2, so FreeType unpacks it. Only
// the faces for the script a desktop may lack are handed over (`skip` says
// so): Latin is always there, and the toolkit's own letters stay its own.
std::optional<std::string> plain_font(FT_Library lib, const std::string& web_font, bool& skip) {
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(web_font.data()), static_cast<FT_Long>(web_font.size()),
                         0, &face) != 0)
    return std::nullopt;
  skip = FT_Get_Char_Index(face, kBengaliKa) == 0 || FT_Get_Char_Index(face, 'a') != 0;
  std::optional<std::string> out;
  if (skip) {
    FT_Done_Face(face);
    return out;
  }
  FT_ULong len = 0;
  // Tag 0 asks for the whole font file, as FreeType unpacked it.
  if (FT_Load_Sfnt_Table(face, 0, 0, nullptr, &len) == 0 && len > 0) {
    std::string bytes(len, '\0');
    if (FT_Load_Sfnt_Table(face, 0, 0, reinterpret_cast<FT_Byte*>(bytes.data()), &len) == 0) out = std::move(bytes);
  }
  FT_Done_Face(face);
  return out;
}

}  // namespace

void share_page_fonts(const AssetTable& assets) {
  // The runtime folder is the user's own and lives as long as the session.
  gchar* dir = g_build_filename(g_get_user_runtime_dir(), "tamsorin-fonts", nullptr);
  if (g_mkdir_with_parents(dir, 0700) != 0) {
    log::framework().warn("page fonts not shared: cannot make {}", dir);
    g_free(dir);
    return;
  }
  // Added before the toolkit reads the font list, which it reads once.
  FcConfig* config = FcConfigGetCurrent();
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) {
    log::framework().warn("page fonts not shared: FreeType did not start");
    g_free(dir);
    return;
  }
  int added = 0;
  for (const auto& entry : assets.file_entries()) {
    if (!entry.path.starts_with(kFontsPrefix)) continue;
    auto web_font = assets.get_file(entry.path);
    if (!web_font) continue;
    std::string name = entry.path.substr(kFontsPrefix.size());
    if (name.empty() || name.find('/') != std::string::npos) continue;
    bool skip = false;
    auto bytes = plain_font(lib, *web_font, skip);
    if (skip) continue;
    if (!bytes) {
      log::framework().warn("page font {} not shared: FreeType cannot read it", name);
      continue;
    }
    name = name.substr(0, name.rfind('.')) + ".ttf";
    gchar* file = g_build_filename(dir, name.c_str(), nullptr);
    GError* err = nullptr;
    if (!g_file_set_contents(file, bytes->data(), static_cast<gssize>(bytes->size()), &err)) {
      log::framework().warn("page font {} not shared: {}", name, err ? err->message : "");
      g_clear_error(&err);
    } else if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file))) {
      ++added;
    } else {
      log::framework().warn("page font {} not shared: fontconfig cannot read it", name);
    }
    g_free(file);
  }
  FT_Done_FreeType(lib);
  log::framework().debug("{} page fonts shared with the toolkit", added);
  g_free(dir);
}

}  // namespace tamsorin::fw
