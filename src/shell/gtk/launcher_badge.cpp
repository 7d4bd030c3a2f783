/*
 * Publishes an application's badge count as a LauncherEntry Update signal on the session bus.
 * announce_badge packs the desktop-entry URI and the count into a heap Pending and asks for the
 * bus asynchronously. on_bus then takes ownership back, builds the property dictionary and emits
 * the signal. A missing bus ends silently and a failed emit is only logged at debug level.
 */
#include "shell/gtk/launcher_badge.hpp"

#include <memory>

#include <gio/gio.h>

#include "shell/gtk/gobject_ptr.hpp"
#include "util/log.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "shell::gtk";

struct Pending {
  std::string app_uri;
  std::optional<int64_t> count;
};

void on_bus(GObject *, GAsyncResult *result, gpointer data) {
  // Takes back the allocation made in announce_badge so it is freed on every return path.
  std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
  GErrorOut error;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
  if (!bus) {
    return; // no session: no launcher to tell
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count",
                        g_variant_new_int64(pending->count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(pending->count.has_value()));
  GErrorOut emit_error;
  if (!g_dbus_connection_emit_signal(
          bus.get(), nullptr, "/io/quorrin/LauncherEntry",
          "com.canonical.Unity.LauncherEntry", "Update",
          g_variant_new("(sa{sv})", pending->app_uri.c_str(), &properties),
          emit_error.out())) {
    util::log::debug(kLogTarget, "badge not announced: {}",
                     emit_error.message());
  }
}

} // namespace

void announce_badge(const std::string &identifier,
                    std::optional<int64_t> count) {
  auto *pending =
      new Pending{"application://" + identifier + ".desktop", count};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, pending);
}

} // namespace shell::gtk
