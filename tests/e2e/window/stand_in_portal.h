/*
 * Runs a small D-Bus service on a thread with its own GLib main context. The constructor starts
 * that thread and blocks until the connection, the object and the bus name have been tried, and
 * ok() then gives the outcome. From there the thread's loop answers reads from the shared atomic
 * scheme, while set() changes the scheme and emits the signal from the caller's thread. The
 * destructor ends the loop and joins the thread, which releases what it created.
 */
#pragma once
// A settings portal of the test's own on the test's session bus: it answers
// the appearance colour scheme it is given and announces each change, as the
// desktop's portal does.
#include <gio/gio.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace tamsorin::test {

class StandInPortal {
 public:
  // 0 no preference, 1 dark, 2 light.
  StandInPortal(const std::string& bus_address, guint32 scheme) : scheme_(scheme) {
    std::promise<bool> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, bus_address, &ready] { run(bus_address, ready); });
    // Waits for run to report. The loop, context and bus pointers are written before that, so the
    // caller's thread can read them afterwards without a lock.
    ok_ = up.get();
  }
  ~StandInPortal() {
    // Posted into the portal's own loop, so that a quit cannot come before the loop runs.
    if (ctx_)
      g_main_context_invoke(
          ctx_,
          [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  // Counts the colour scheme reads that were answered; requests for other settings are refused
  // before the count.
  int reads() const { return reads_.load(); }

  // Needs the bus connection, so call it only when ok() is true. The scheme is stored before the
  // signal goes out, so a client that reads again on hearing it gets the new value.
  void set(guint32 scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(
        bus_, nullptr, kPath, kInterface, "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)), nullptr);
    // Emitting only queues the message; the flush waits until it has been written to the bus.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kInterface = "org.freedesktop.portal.Settings";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<StandInPortal*>(data);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // The &s format lends pointers into params, so neither string is freed here.
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    self->reads_++;
    GVariant* value = g_variant_new_uint32(self->scheme_.load());
    // The older Read wraps the value once more.
    if (std::string(method) == "Read") value = g_variant_new_variant(value);
    // With scheme 1, ReadOne answers a variant holding the number 1, and Read a variant holding a
    // variant holding 1. The new value is floating and the tuple takes it over, so there is
    // nothing to unref.
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
  }

  void run(const std::string& address, std::promise<bool>& ready) {
    GMainContext* ctx = g_main_context_new();
    ctx_ = ctx;
    // Must come before the object is registered: GDBus delivers method calls in the context that
    // is the thread's default at registration, and this is the one the loop below runs.
    g_main_context_push_thread_default(ctx);
    bus_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
    bool ok = false;
    if (bus_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.portal.Settings'>"
          "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='v' direction='out'/></method>"
          "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='v' direction='out'/></method>"
          "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
          "<property name='version' type='u' access='read'/>"
          "</interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that sees the name
      // appear finds the object already there. An id of 0 means the registration failed.
      ok = g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr) > 0;
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        // If another connection already owns the name, the answer is not 1 and ok() becomes false.
        ok = ok && answer == 1;  // primary owner
        g_variant_unref(r);
      } else {
        ok = false;
      }
    }
    // Made even when the set-up failed, so the destructor has a loop to quit in either case.
    loop_ = g_main_loop_new(ctx, FALSE);
    ready.set_value(ok);
    g_main_loop_run(loop_);
    if (bus_) {
      // Reached only after the loop has quit, on the thread that opened the connection.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  // Atomic because set() writes it on the caller's thread while on_call reads it on the portal's.
  std::atomic<guint32> scheme_;
  std::atomic<int> reads_{0};
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GMainContext* ctx_ = nullptr;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace tamsorin::test
