// The history of task runs, newest first, page by page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ombrel/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {

inline constexpr int64_t kTaskRunsPageSize = 20;
inline constexpr int64_t kAllRunsPageSize = 50;

// {"runs": [...], "success": true}. limit and offset go to SQLite as they
// are: a negative limit means no limit, a negative offset counts as 0.
util::Result<util::Json> scheduled_tasks_list_runs(
    const std::string &taskId, const std::optional<int64_t> &limit,
    const std::optional<int64_t> &offset, std::shared_ptr<DbPool> state);
// {"success": true, "total": n}.
util::Result<util::Json>
scheduled_tasks_count_runs(const std::string &taskId,
                           std::shared_ptr<DbPool> state);
util::Result<util::Json>
scheduled_tasks_list_all_runs(const std::optional<int64_t> &limit,
                              const std::optional<int64_t> &offset,
                              std::shared_ptr<DbPool> state);

} // namespace ombrel
