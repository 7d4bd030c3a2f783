// Tells the application when the system switches between a light and a dark
// theme.
#pragma once

namespace shell::gtk {

class GtkApp;

// Watches the GTK settings (the theme name and the dark preference) for the
// life of the process.
void watch_theme(GtkApp &app);

} // namespace shell::gtk
