// The driver: automation of the headless shell over a Unix-domain socket.
// The protocol (one JSON object per line) is described in README.md,
// section "Driver protocol".
#pragma once

#include <filesystem>
#include <memory>

#include "util/result.hpp"

namespace shell::headless {

class HeadlessApp;

// The environment variable that names the socket path.
inline constexpr const char *kDriverEnv = "QUORRIN_DRIVER";

class Driver {
public:
  Driver(HeadlessApp &app, std::filesystem::path path);
  ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  // Binds the socket (mode 0600; a stale socket at the path is replaced,
  // anything else there is an error) and serves it on a thread of its own.
  util::Status start();

  const std::filesystem::path &path() const;

  struct Impl; // the io thread, the acceptor and the connections

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace shell::headless
