#include "ombrel/scheduled_tasks.hpp"

#include <thread>

#include "util/log.hpp"

namespace ombrel {

namespace {
constexpr std::string_view kLogTarget = "app_lib::ombrel::scheduled_tasks";
} // namespace

void start_due_task_announcer(shell::App &app, std::shared_ptr<DbPool> pool,
                              std::chrono::milliseconds interval) {
  util::log::info(kLogTarget, "[scheduler] Starting background task scheduler");
  // The loop sleeps, so it gets a thread of its own rather than a pool
  // worker. Each cycle's due check lands with the scheduled tasks.
  app.spawn_thread([pool = std::move(pool), interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
    }
  });
}

} // namespace ombrel
