/*
 * Keeps GTK's dark-theme preference in step with the colour scheme that the desktop's settings
 * portal reports over the session bus. follow_color_scheme subscribes to changes, then starts an
 * asynchronous read of the current value; both answers are unwrapped by scheme_of and end in
 * apply, sharing one Follower. Without a session bus, GTK's own setting stays untouched.
 */
#include "framework/appearance.h"

#include <gtk/gtk.h>

#include <cstring>
#include <optional>

#include "util/log.h"

namespace tamsorin::fw {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// A portal that is slow to start must not leave the window waiting; the
// preference then arrives later or not at all.
constexpr int kReadTimeoutMs = 3000;

// The portal's values: 0 no preference, 1 dark, 2 light.
constexpr guint32 kPreferDark = 1;
constexpr guint32 kPreferLight = 2;

struct Follower {
  GDBusConnection* bus = nullptr;
  gboolean initial_dark = FALSE;  // what GTK had before the portal spoke
};

// ReadOne answers the value itself, the older Read wraps it once more; both
// arrive in a variant.
std::optional<guint32> scheme_of(GVariant* v) {
  // cur owns one reference throughout, so the caller keeps its own. After on_read has opened the
  // outer variant, a ReadOne answer of 1 is already a uint32 and skips the loop; a Read answer
  // needs one pass.
  GVariant* cur = g_variant_ref(v);
  while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  std::optional<guint32> out;
  // Any other type gives nullopt, and the callers then leave the theme as it is.
  if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(cur);
  g_variant_unref(cur);
  return out;
}

void apply(Follower& f, guint32 scheme) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  // 0 and unknown values such as 3 return to the starting value, so a change from 1 to 0 does not
  // leave the window dark.
  const gboolean dark = scheme == kPreferDark ? TRUE : scheme == kPreferLight ? FALSE : f.initial_dark;
  log::framework().debug("desktop colour scheme {}: {}", scheme, dark ? "dark" : "light");
  g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // ns and key point into params and must not be freed; value is a new reference, released below.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0)
    if (auto scheme = scheme_of(value)) apply(*static_cast<Follower*>(data), *scheme);
  g_variant_unref(value);
}

void read(Follower* f, const char* method);

void on_read(GObject* source, GAsyncResult* res, gpointer data) {
  auto* f = static_cast<Follower*>(data);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!reply) {
    // Portals before version 2 have only Read.
    const bool old_portal = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    log::framework().debug("settings portal: {}", err ? err->message : "no answer");
    g_clear_error(&err);
    // The mark on the connection limits the fallback to one try: if Read is unknown too, the
    // second failure stops here.
    if (old_portal && g_object_get_data(G_OBJECT(source), "tamsorin-read-old") == nullptr) {
      g_object_set_data(G_OBJECT(source), "tamsorin-read-old", GINT_TO_POINTER(1));
      read(f, "Read");
    }
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (auto scheme = scheme_of(value)) apply(*f, *scheme);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void read(Follower* f, const char* method) {
  // GDBus checks the reply against "(v)", so on_read can unpack it without a type check of its
  // own.
  g_dbus_connection_call(f->bus, kPortalName, kPortalPath, kSettingsInterface, method,
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                         kReadTimeoutMs, nullptr, on_read, f);
}

}  // namespace

void follow_color_scheme() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    log::framework().debug("no session bus, the GTK theme decides the colour scheme: {}", err ? err->message : "");
    g_clear_error(&err);
    return;
  }
  // Lives as long as the window does, which is the process.
  auto* f = new Follower{bus, FALSE};
  // Must precede the first apply, which overwrites this property.
  if (GtkSettings* s = gtk_settings_get_default())
    g_object_get(s, "gtk-application-prefer-dark-theme", &f->initial_dark, nullptr);
  // Subscribing before the read means a change made while the read is pending is still noticed.
  g_dbus_connection_signal_subscribe(bus, nullptr, kSettingsInterface, "SettingChanged", kPortalPath, kNamespace,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_changed, f, nullptr);
  read(f, "ReadOne");
}

}  // namespace tamsorin::fw
