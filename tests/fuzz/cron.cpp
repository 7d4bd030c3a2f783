// Cron expressions and the next due time: for an accepted expression the
// next due time after an instant is later than it, and asking again from
// that time gives a later one or none. The input is eight bytes of the
// instant (milliseconds since 1970) followed by the expression.
#include <cstring>

#include "fuzz/fuzz_check.hpp"
#include "ombrel/scheduled_task_calendar.hpp"
#include "ombrel/scheduled_task_cron.hpp"
#include "ombrel/scheduled_task_next_run.hpp"

namespace {

// 2101-01-01T00:00:00Z: most instants fall where a schedule can come due.
constexpr int64_t kEndMs = 4133980800000;

bool matches(const ombrel::CronSchedule &s, int64_t seconds) {
  namespace cal = ombrel::calendar;
  const int64_t days = cal::floor_div(seconds, 86400);
  const int64_t in_day = seconds - days * 86400;
  const auto date = cal::civil_from_days(days);
  const int64_t year = date.year;
  return year >= ombrel::kCronFirstYear && year <= ombrel::kCronLastYear &&
         s.years[year - ombrel::kCronFirstYear] && s.months[date.month] &&
         s.days_of_month[date.day] && s.days_of_week[cal::weekday(days)] &&
         s.hours[in_day / 3600] && s.minutes[in_day / 60 % 60] &&
         s.seconds[in_day % 60];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  if (size < 8) {
    return 0;
  }
  int64_t raw = 0;
  std::memcpy(&raw, data, 8);
  // An odd first byte keeps the whole range, negative counts included.
  const int64_t now_ms =
      (data[0] & 1) ? raw : ombrel::calendar::floor_div(raw, 2) % kEndMs;
  const std::string_view expr = fuzz::as_text(data + 8, size - 8);

  ombrel::ScheduleCron cron;
  cron.expr = expr;
  const ombrel::TaskSchedule schedule = cron;
  auto parsed = ombrel::parse_cron(expr);
  auto next = ombrel::next_run_at_ms_from(schedule, now_ms);
  if (!parsed) {
    fuzz::check(!next, "a refused expression comes due");
    return 0;
  }
  if (!next) {
    return 0;
  }
  fuzz::check(*next > now_ms, "the next due time is not after the instant");
  fuzz::check(*next % 1000 == 0, "the next due time is not a whole second");
  fuzz::check(matches(*parsed, *next / 1000),
              "the next due time does not match the expression");
  auto later = ombrel::next_run_at_ms_from(schedule, *next);
  fuzz::check(!later || *later > *next,
              "asking again from the due time gives no later time");
  return 0;
}
