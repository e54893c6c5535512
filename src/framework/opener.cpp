/*
 * Hands files, folders and addresses to the desktop's default handlers through GIO. Paths are
 * first turned into file URIs, and a GLib error becomes the returned Error. Revealing an item asks
 * the file manager over the session bus and falls back to opening the parent folder.
 */
#include "framework/opener.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

#include "util/log.h"

namespace tamsorin::fw {
namespace {

constexpr int kFileManagerTimeoutMs = 3000;

// Takes ownership of err and frees it; the fallback text serves when there is no error or message.
Error take(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return Error(text);
}

Result<std::string> path_uri(const std::string& path) {
  GError* err = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return take(err, "not an absolute path");
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace

Status open_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return take(err, "cannot open");
  return {};
}

Status open_path(const std::string& path) {
  // Resolved against the current folder first, because path_uri refuses relative paths.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  auto uri = path_uri(ec ? path : abs.string());
  if (!uri) return uri.take_error();
  return open_uri(*uri);
}

Status reveal_item(const std::string& path) {
  auto uri = path_uri(path);
  if (!uri) return uri.take_error();
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    const char* uris[] = {uri->c_str(), nullptr};
    GVariant* r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &err);
    g_object_unref(bus);
    if (r) {
      g_variant_unref(r);
      return {};
    }
  }
  if (err) {
    log::framework().debug("file manager unavailable ({}); opening the folder", err->message);
    g_error_free(err);
  }
  // For "/a/b.txt" this opens "/a".
  std::filesystem::path p(path);
  return open_path(p.has_parent_path() ? p.parent_path().string() : path);
}

}  // namespace tamsorin::fw
