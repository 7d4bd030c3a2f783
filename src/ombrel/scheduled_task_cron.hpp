// Cron expressions of scheduled tasks: six fields (seconds first) and an
// optional year, or one of the aliases "@yearly", "@monthly", "@weekly",
// "@daily" and "@hourly". Day of week counts 1 = Sunday to 7 = Saturday.
// Evaluated in UTC.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel {

inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2100;

struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month; // 1-31
  std::bitset<13> months;        // 1-12
  std::bitset<8> days_of_week;   // 1-7, 1 = Sunday
  std::bitset<kCronLastYear - kCronFirstYear + 1> years;
};

// Nothing when the expression is not valid.
std::optional<CronSchedule> parse_cron(std::string_view expr);

// The first whole second strictly after `after_seconds` (seconds since
// 1970, UTC) whose fields all match, day of month and day of week both;
// nothing when there is none up to the end of 2100.
std::optional<int64_t> cron_next_after(const CronSchedule &schedule,
                                       int64_t after_seconds);

} // namespace ombrel
