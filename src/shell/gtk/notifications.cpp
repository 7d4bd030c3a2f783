/*
 * Sends one desktop notification over D-Bus in two asynchronous steps. send_notification stores
 * the texts and the callback in a heap Pending and asks for the session bus. on_bus builds the
 * Notify arguments and passes the same Pending on to the method call, and on_notified reports the
 * outcome. Each step reclaims Pending in a unique_ptr, and `done` runs once, with an error if
 * either the bus or the service fails.
 */
#include "shell/gtk/notifications.hpp"

#include <memory>

#include <fmt/format.h>
#include <gio/gio.h>

#include "shell/gtk/gobject_ptr.hpp"

namespace shell::gtk {

namespace {

// A notification stays until the service's own time-out.
constexpr gint kDefaultTimeout = -1;
// Limit for the Notify call: after 10 s without a reply the call fails and on_notified reports an
// error.
constexpr gint kCallTimeoutMs = 10000;

struct Pending {
  std::string app_name;
  std::string title;
  std::string body;
  std::function<void(util::Status)> done;
};

void on_notified(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
  GErrorOut error;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source),
                                                  result, error.out()));
  if (!reply) {
    pending->done(util::err(fmt::format(
        "the notification service did not answer: {}", error.message())));
    return;
  }
  pending->done({});
}

void on_bus(GObject *, GAsyncResult *result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
  GErrorOut error;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
  if (!bus) {
    pending->done(util::err(fmt::format(
        "no notification service (no session bus): {}", error.message())));
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Notify's arguments in order: app name, replaces-id 0 (a new notification), an empty icon,
  // summary, body, no actions, no hints and the timeout. g_variant_new consumes both builders.
  GVariant *args =
      g_variant_new("(susssasa{sv}i)", pending->app_name.c_str(), 0u, "",
                    pending->title.c_str(), pending->body.c_str(), &actions,
                    &hints, kDefaultTimeout);
  // Ownership passes to the call's user data and on_notified reclaims it; releasing keeps Pending
  // alive after this function returns.
  Pending *raw = pending.release();
  g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, on_notified, raw);
}

} // namespace

void send_notification(const std::string &app_name, const std::string &title,
                       const std::string &body,
                       std::function<void(util::Status)> done) {
  auto *pending = new Pending{app_name, title, body, std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, pending);
}

} // namespace shell::gtk
