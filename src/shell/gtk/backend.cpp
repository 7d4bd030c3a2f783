// The GTK 3 + WebKitGTK 4.1 backend.
#include "shell/shell.hpp"
#include "util/fatal.hpp"

namespace shell {

// Placeholder until the GTK backend exists: the desktop executable cannot
// run yet; quorrin-headless can.
void run(Builder) {
  util::fatal("the desktop backend is not available in this build; run "
              "quorrin-headless");
}

} // namespace shell
