// The badge stand-in: there is no dock on Linux, but launchers that follow
// the LauncherEntry convention (docks, task managers) show a count on the
// application's entry. Where no such launcher listens nothing is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace shell::gtk {

// Announces the count (nothing = no badge) for the desktop entry
// "<identifier>.desktop" on the session bus; without a bus it does nothing.
void announce_badge(const std::string &identifier,
                    std::optional<int64_t> count);

} // namespace shell::gtk
