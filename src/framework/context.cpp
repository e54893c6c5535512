/*
 * Turns version text and PNG bytes into the plain values the program's context is made of. Both
 * parsers work on their arguments alone and report bad input through the Result.
 */
#include "framework/context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <charconv>

namespace tamsorin::fw {
namespace {

// Takes digits only, without a leading zero: "0" and "10" pass, while "", "01" and "1a" fail, as
// does a number too large for 64 bits.
bool read_number(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<SemVer> parse_semver(const std::string& text) {
  const Error bad("invalid version \"" + text + "\"");
  SemVer v;
  std::string_view s = text;
  // The build part is cut off first because it may hold a dash itself: "1.2.1+b-5" has build "b-5"
  // and no pre-release part.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (v.build.empty()) return bad;
    s = s.substr(0, plus);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return bad;
    s = s.substr(0, dash);
  }
  size_t a = s.find('.'), b = a == std::string_view::npos ? a : s.find('.', a + 1);
  if (b == std::string_view::npos) return bad;
  if (!read_number(s.substr(0, a), v.major) || !read_number(s.substr(a + 1, b - a - 1), v.minor) ||
      !read_number(s.substr(b + 1), v.patch))
    return bad;
  return v;
}

Result<IconImage> decode_png(const uint8_t* data, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return Error("no PNG loader");
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, data, size, &err) && gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string text = err ? err->message : "cannot decode the picture";
    if (err) g_error_free(err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Error(text);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns pb, but add_alpha returns a new picture, so the loader can be released before
  // the pixels are read.
  GdkPixbuf* rgba = pb ? gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0) : nullptr;
  g_object_unref(loader);
  if (!rgba) return Error("cannot decode the picture");
  IconImage img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.resize(size_t(img.width) * img.height * 4);
  // Copied row by row, since the stride may be longer than width * 4 and the result has no
  // padding.
  for (int y = 0; y < img.height; ++y)
    std::copy_n(px + size_t(y) * stride, size_t(img.width) * 4, img.rgba.data() + size_t(y) * img.width * 4);
  g_object_unref(rgba);
  return img;
}

}  // namespace tamsorin::fw
