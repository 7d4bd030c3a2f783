/*
 * Builds the Linux tray. build_native_tray writes the caller's RGBA icon as a PNG into a "tray"
 * folder under the application data folder, then opens the session bus. With a bus it returns an
 * IndicatorTray, which points an AppIndicator at that folder and attaches a GTK menu; without one
 * it returns a plain NativeTray, whose host_present answers false. Menu clicks reach
 * GtkApp::handle_tray_menu_event with the item's id, and host_present asks the StatusNotifier
 * watcher over D-Bus.
 */
#include "shell/gtk/tray.hpp"

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "util/log.hpp"

namespace shell::gtk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "shell::gtk";
constexpr const char *kIconName = "tray-icon";
constexpr const char *kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char *kWatcherPath = "/StatusNotifierWatcher";

// Writes the icon as "<folder>/tray-icon.png" (through a temporary file).
util::Status write_icon(const TrayOptions &options, const fs::path &folder) {
  // Four bytes per pixel, widened to size_t before multiplying: a 16 x 16 icon needs 16 * 16 * 4 =
  // 1024 bytes.
  const std::size_t expected =
      std::size_t{options.icon_width} * options.icon_height * 4;
  // Zero sizes and buffers of any other length are refused before GdkPixbuf sees the data, because
  // it takes only a raw pointer with no length.
  if (options.icon_width == 0 || options.icon_height == 0 ||
      options.icon_rgba.size() != expected) {
    return util::err(fmt::format("the tray icon is not {} x {} RGBA pixels",
                                 options.icon_width, options.icon_height));
  }
  // No destroy function is given, so the pixbuf borrows icon_rgba, which must outlive it; rows are
  // width * 4 bytes of 8-bit RGB with alpha.
  auto pixels = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      options.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
      static_cast<int>(options.icon_width),
      static_cast<int>(options.icon_height),
      static_cast<int>(options.icon_width * 4), nullptr, nullptr));
  std::error_code ec;
  // This succeeds when the folder already exists.
  fs::create_directories(folder, ec);
  if (ec) {
    return util::err(fmt::format("{}: {}", folder.string(), ec.message()));
  }
  const fs::path target = folder / (std::string(kIconName) + ".png");
  // The pid keeps two processes from sharing a temp file; the rename then replaces the target in
  // one step, so a reader never finds a half-written PNG.
  const fs::path temp =
      folder / fmt::format("{}.png.{}.tmp", kIconName, ::getpid());
  GErrorOut error;
  if (!gdk_pixbuf_save(pixels.get(), temp.c_str(), "png", error.out(),
                       nullptr)) {
    // The error_code overload keeps a failed cleanup from throwing; ec is only a sink here.
    fs::remove(temp, ec);
    return util::err(
        fmt::format("cannot write the tray icon: {}", error.message()));
  }
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return util::err(fmt::format("{}: {}", target.string(), ec.message()));
  }
  return {};
}

// Holds the indicator, its menu and the session bus that host_present queries, each owned through
// a GObjectPtr.
class IndicatorTray final : public NativeTray {
public:
  IndicatorTray(GtkApp &app, const TrayOptions &options,
                const fs::path &icon_folder, GObjectPtr<GDBusConnection> bus)
      : app_(app), bus_(std::move(bus)) {
    // The app identifier is the indicator's id; the icon is looked up by the name kIconName inside
    // icon_folder, which is where write_icon put it.
    indicator_ = GObjectPtr<AppIndicator>::adopt(
        app_indicator_new(app.paths().identifier().c_str(), kIconName,
                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_icon_theme_path(indicator_.get(), icon_folder.c_str());
    app_indicator_set_icon_full(indicator_.get(), kIconName,
                                options.tooltip.c_str());
    // The indicator has no tooltip of its own; hosts show its title.
    app_indicator_set_title(indicator_.get(), options.tooltip.c_str());
    if (options.title) {
      app_indicator_set_label(indicator_.get(), options.title->c_str(), "");
    }
    // ref_sink takes the floating reference, so menu_ owns the menu until the destructor destroys
    // it.
    menu_ = GObjectPtr<GtkWidget>::ref_sink(gtk_menu_new());
    for (const TrayMenuItem &item : options.menu) {
      GtkWidget *entry = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
      // Each id is heap-allocated and freed by the closure's destroy notify, so it lives as long
      // as the signal connection.
      auto *id = new std::string(item.id);
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(&IndicatorTray::on_item), id,
          [](gpointer p, GClosure *) { delete static_cast<std::string *>(p); },
          GConnectFlags(0));
      // The signal's user data already carries the id, so the tray pointer rides on the widget
      // instead and on_item reads it back.
      g_object_set_data(G_OBJECT(entry), "quorrin-tray", this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), entry);
    }
    gtk_widget_show_all(menu_.get());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    // on_connection only logs, so it gets no user data.
    g_signal_connect(indicator_.get(), "connection-changed",
                     G_CALLBACK(&IndicatorTray::on_connection), nullptr);
    // ACTIVE shows the indicator; the destructor switches it to PASSIVE before destroying the
    // menu.
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }

  ~IndicatorTray() override {
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    gtk_widget_destroy(menu_.get());
  }

  // The StatusNotifier watcher knows whether a host is registered; no
  // watcher (or no answer within a second) means no host.
  bool host_present() const override {
    GErrorOut error;
    // A blocking Properties.Get with a 1000 ms timeout and no auto-start, so a missing watcher is
    // not launched just to answer.
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), kWatcherName, kWatcherPath,
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
        error.out()));
    if (!reply) {
      util::log::debug(kLogTarget, "no tray host: {}", error.message());
      return false;
    }
    GVariant *boxed = nullptr;
    // "(v)" yields the inner value with its own reference, which value then releases.
    g_variant_get(reply.get(), "(v)", &boxed);
    GVariantPtr value(boxed);
    // A missing value or a non-boolean counts as no host, the same as false.
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value.get());
  }

private:
  // A static trampoline: it recovers the tray from the widget data and forwards the id string.
  static void on_item(GtkMenuItem *entry, gpointer id) {
    auto *me = static_cast<IndicatorTray *>(
        g_object_get_data(G_OBJECT(entry), "quorrin-tray"));
    me->app_.handle_tray_menu_event(*static_cast<std::string *>(id));
  }
  static void on_connection(AppIndicator *, gboolean connected, gpointer) {
    util::log::debug(kLogTarget, "tray host {}",
                     connected ? "connected" : "gone");
  }

  GtkApp &app_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
};

} // namespace

// Stops at the first failure: a missing data folder or an unwritable icon returns the error, while
// a missing session bus is only logged.
util::Result<std::unique_ptr<NativeTray>>
build_native_tray(GtkApp &app, const TrayOptions &options) {
  auto data = app.paths().app_data_dir();
  if (!data) {
    return std::move(data).take_error();
  }
  // For a data folder /x, the icon ends up at /x/tray/tray-icon.png.
  const fs::path icon_folder = *data / "tray";
  if (auto written = write_icon(options, icon_folder); !written) {
    return std::move(written).take_error();
  }
  GErrorOut error;
  auto bus = GObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) {
    // No desktop session to show it in; the tray's events still work
    // (through the driver, for one).
    util::log::warn(kLogTarget,
                    "no tray host (no session bus: {}); the tray icon is not "
                    "shown",
                    error.message());
    return std::make_unique<NativeTray>();
  }
  // Converts the IndicatorTray pointer to the base pointer that the Result holds.
  return std::unique_ptr<NativeTray>(std::make_unique<IndicatorTray>(
      app, options, icon_folder, std::move(bus)));
}

} // namespace shell::gtk
