#include "accessibility/screen_reader.h"

#include <gio/gio.h>

#include <string>

#include "platform/session_bus.h"

namespace desk {
namespace {

constexpr int kBusTimeoutMs = 1000;

bool accessibility_bus_says_so() {
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  GError* error = nullptr;
  // A connection of its own, closed here: nothing of it stays in the process.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Not started for the question: a bus launcher started here would stay.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "ScreenReaderEnabled"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
  bool enabled = false;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    enabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return enabled;
}

bool desktop_setting_says_so() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.a11y.applications", TRUE);
  if (schema == nullptr) return false;
  bool enabled = false;
  if (g_settings_schema_has_key(schema, "screen-reader-enabled")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    enabled = g_settings_get_boolean(settings, "screen-reader-enabled");
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return enabled;
}

}  // namespace

bool desktop_screen_reader_running() { return accessibility_bus_says_so() || desktop_setting_says_so(); }

}  // namespace desk
