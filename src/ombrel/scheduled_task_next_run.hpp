// When a scheduled task is next due.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ombrel/scheduled_task_records.hpp"

namespace ombrel {

// The next due time in milliseconds since 1970 (UTC), evaluated against the
// clock (util::now_ms); nothing when the schedule does not come due:
// - at: an RFC 3339 time, or a local "YYYY-MM-DDTHH:MM:SS" in the local
//   time zone (TZ, else the system's zone, else UTC), strictly after now; a
//   local time skipped or repeated by a clock change gives nothing;
// - every: now plus the interval (held at the largest count);
// - cron: the next matching whole second in UTC, up to the end of 2100.
std::optional<int64_t> next_run_at_ms(const TaskSchedule &schedule);

// The same against a given now.
std::optional<int64_t> next_run_at_ms_from(const TaskSchedule &schedule,
                                           int64_t now_ms);

// An RFC 3339 date-time with offset as milliseconds since 1970 (fraction
// truncated); nothing when the text is not of that form.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" read in the local time zone; nothing when it is not
// of that form or names no single instant there.
std::optional<int64_t> parse_local_datetime_ms(std::string_view text);

} // namespace ombrel
