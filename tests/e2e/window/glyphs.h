#pragma once
// Text as the toolkit draws it, rendered in the test's own process, and a
// comparison of its ink with a crop of the screen: whether the window drew
// the letters or the boxes of missing ones.
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/window/screen.h"

namespace tamsorin::test {

// Which pixels carry ink, in the box of the ink itself.
struct Ink {
  int width = 0, height = 0;
  std::vector<bool> on;
  int count() const { return int(std::count(on.begin(), on.end(), true)); }
  bool at(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height && on[size_t(y) * width + x]; }
};

// Dark pixels of a light box.
inline Ink ink_of(const Shot& s, int x0, int y0, int w, int h, int threshold = 128) {
  int minx = w, miny = h, maxx = -1, maxy = -1;
  auto dark = [&](int x, int y) {
    const Rgb p = s.at(x0 + x, y0 + y);
    return (p.r + p.g + p.b) / 3 < threshold;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (dark(x, y)) {
        minx = std::min(minx, x), maxx = std::max(maxx, x);
        miny = std::min(miny, y), maxy = std::max(maxy, y);
      }
  Ink ink;
  if (maxx < 0) return ink;
  ink.width = maxx - minx + 1;
  ink.height = maxy - miny + 1;
  for (int y = miny; y <= maxy; ++y)
    for (int x = minx; x <= maxx; ++x) ink.on.push_back(dark(x, y));
  return ink;
}

// `text` in black on white, as Pango draws it in `font` with the fonts
// fontconfig holds now; `unknown` counts the letters it had no glyph for.
inline Ink render_text(const std::string& text, const std::string& font, int& unknown) {
  const int w = 400, h = 60;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  // A font map of its own, so that fonts added since the last one are seen.
  PangoFontMap* map = pango_cairo_font_map_new();
  PangoContext* ctx = pango_font_map_create_context(map);
  pango_cairo_update_context(cr, ctx);
  PangoLayout* layout = pango_layout_new(ctx);
  pango_layout_set_text(layout, text.c_str(), -1);
  PangoFontDescription* desc = pango_font_description_from_string(font.c_str());
  pango_layout_set_font_description(layout, desc);
  cairo_move_to(cr, 10, 10);
  pango_cairo_show_layout(cr, layout);
  unknown = pango_layout_get_unknown_glyphs_count(layout);
  cairo_surface_flush(surface);
  Shot shot;
  shot.width = w;
  shot.height = h;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* px = data + y * stride + x * 4;  // B, G, R, unused
      shot.rgb.insert(shot.rgb.end(), {px[2], px[1], px[0]});
    }
  pango_font_description_free(desc);
  g_object_unref(layout);
  g_object_unref(ctx);
  g_object_unref(map);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return ink_of(shot, 0, 0, w, h);
}

// Shared ink over all ink, at the best of a few small shifts.
inline double likeness(const Ink& a, const Ink& b) {
  double best = 0;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      int both = 0, either = 0;
      const int w = std::max(a.width, b.width + dx) + 2, h = std::max(a.height, b.height + dy) + 2;
      for (int y = -2; y < h; ++y)
        for (int x = -2; x < w; ++x) {
          const bool p = a.at(x, y), q = b.at(x - dx, y - dy);
          both += p && q;
          either += p || q;
        }
      if (either) best = std::max(best, double(both) / either);
    }
  return best;
}

}  // namespace tamsorin::test
