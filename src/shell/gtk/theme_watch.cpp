/*
 * Reports switches between dark and light themes to GtkApp. watch_theme records the current state
 * and listens for changes to the theme name and to the prefer-dark flag. on_settings_changed
 * recomputes the state and calls theme_changed only when it flips.
 */
#include "shell/gtk/theme_watch.hpp"

#include <string_view>

#include <gtk/gtk.h>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace shell::gtk {

namespace {

bool is_dark(GtkSettings *settings) {
  gboolean prefer_dark = FALSE;
  gchar *name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &name, nullptr);
  const std::string theme = take_text(name);
  const std::string_view suffix = "-dark";
  // Case-insensitive suffix test, so "Mytheme-DARK" counts as dark, as does any theme while
  // prefer-dark is set.
  const bool dark_name =
      theme.size() >= suffix.size() &&
      g_ascii_strcasecmp(theme.c_str() + theme.size() - suffix.size(),
                         suffix.data()) == 0;
  return prefer_dark || dark_name;
}

struct ThemeWatch {
  GtkApp *app;
  bool dark;
};

void on_settings_changed(GtkSettings *settings, GParamSpec *, gpointer data) {
  auto *watch = static_cast<ThemeWatch *>(data);
  const bool dark = is_dark(settings);
  if (dark != watch->dark) {
    watch->dark = dark;
    watch->app->theme_changed(dark);
  }
}

} // namespace

void watch_theme(GtkApp &app) {
  GtkSettings *settings = gtk_settings_get_default();
  if (!settings) {
    return;
  }
  // Not freed here; it stays in use for as long as both handlers are connected.
  auto *watch = new ThemeWatch{&app, is_dark(settings)};
  g_signal_connect(settings, "notify::gtk-theme-name",
                   G_CALLBACK(on_settings_changed), watch);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                   G_CALLBACK(on_settings_changed), watch);
}

} // namespace shell::gtk
