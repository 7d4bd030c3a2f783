// The driver: automation of the shell over a Unix-domain socket, on any
// backend that implements DriverHost. The protocol (one JSON object per
// line) is described in README.md, section "Driver protocol".
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "shell/driver_host.hpp"
#include "util/json_budget.hpp"
#include "util/result.hpp"

namespace shell {

// The environment variable that names the socket path.
inline constexpr const char *kDriverEnv = "QUORRIN_DRIVER";

// Bytes of replies and events written for one connection and not yet
// taken by its client; past this the connection is closed. A connection
// whose unwritten bytes reach an eighth of it gets no further invoke run
// until its client has read them down again, so that a client that reads
// is not cut off by the answers it asked for.
inline constexpr std::size_t kDriverMaxQueuedBytes = std::size_t{256} << 20;

// What the driver holds in memory for all its connections together
// (unwritten replies and events, requests read and not yet run, unfinished
// lines, the values of their lines) is counted in the budget that every way
// in shares (util::JsonBudget::process(), util::kJsonBudgetBytes). Past it
// the connection that holds the most is closed, then the next, until the
// sum is within it again.
inline constexpr std::size_t kDriverBudgetBytes = util::kJsonBudgetBytes;

// What the value of one line may hold while it is read and once read (its
// values and texts, as measure_json counts them while the line is read). A
// line whose value would hold more, or more than what the budget above has
// left, is refused in words before its value is built.
inline constexpr std::size_t kDriverMaxLineValueBytes =
    util::kJsonMaxValueBytes;

// A line of at most 64 KiB whose value holds at most this much is read
// whatever the others hold: a small call is never refused for their sake
// (the connection that holds the most is closed instead).
inline constexpr std::size_t kDriverSmallValueBytes = std::size_t{1} << 20;

// The answer of a call still open at the application's end.
inline constexpr const char *kDriverShutdownText =
    "Cancelled: the application is shutting down";

class Driver {
public:
  // `budget_bytes`: a budget of this size of the driver's own (for tests);
  // 0, the process's.
  Driver(DriverHost &host, std::filesystem::path path,
         std::size_t max_queued_bytes = kDriverMaxQueuedBytes,
         std::size_t budget_bytes = 0);
  ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  // Binds the socket (mode 0600; a stale socket at the path is replaced,
  // anything else there is an error) and serves it on a thread of its own.
  util::Status start();

  const std::filesystem::path &path() const;

  // At the application's end: every call of a connected client still
  // queued or running is answered kDriverShutdownText, and the clients get
  // a moment to read their answers.
  void end_calls();

  struct Impl; // the io thread, the acceptor and the connections

private:
  std::shared_ptr<Impl> impl_;
};

// Start-up on the main thread, the same for every backend: the plug-ins'
// setup in registration order, then the setup hook (a failure of either
// ends the process), then the driver socket when QUORRIN_DRIVER names one,
// so that the first window exists when a client connects. The driver lives
// until the process ends.
void setup_application(DriverHost &host, const SetupHook &setup);

} // namespace shell
