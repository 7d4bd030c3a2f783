// The due-task announcer: a background task that wakes every 30 seconds.
#pragma once

#include <chrono>
#include <memory>

#include "ombrel/db.hpp"
#include "shell/shell.hpp"

namespace ombrel {

inline constexpr std::chrono::seconds kAnnouncerInterval{30};

// Logs "[scheduler] Starting background task scheduler" and starts the loop
// on a thread of its own, holding its own reference to the pool; returns at
// once. The loop is never joined and ends with the process; its first wake
// comes one interval after the start.
void start_due_task_announcer(
    shell::App &app, std::shared_ptr<DbPool> pool,
    std::chrono::milliseconds interval = kAnnouncerInterval);

} // namespace ombrel
