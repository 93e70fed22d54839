// A keyring that never answers: takes the Secret Service's name on the session bus (the one
// DBUS_SESSION_BUS_ADDRESS names) and drops every call that reaches it unanswered. Prints
// "ready" once the name is its own, then runs until it is killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

int main() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "session bus: %s\n", err->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) {
    std::fprintf(stderr, "RequestName: %s\n", err->message);
    return 1;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1) {  // the primary owner
    std::fprintf(stderr, "org.freedesktop.secrets is taken (%u)\n", result);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
