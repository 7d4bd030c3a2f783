// When a task is next due: cron expressions, "at" times (offset and local
// forms) and intervals.
#include <gtest/gtest.h>

#include <limits>

#include "ombrel/scheduled_task_cron.hpp"
#include "ombrel/scheduled_task_next_run.hpp"
#include "support/fake_http_server.hpp"
#include "util/clock.hpp"

namespace {

using namespace ombrel;

// 2030-01-01T08:59:30.500Z, a Tuesday.
constexpr int64_t kNow = 1893488370500;
constexpr int64_t kNineUtc = 1893488400000; // 2030-01-01T09:00:00Z

std::optional<int64_t> cron(const char *expr, int64_t now = kNow) {
  return next_run_at_ms_from(ScheduleCron{expr, {}, {}}, now);
}

TEST(CronExpression, Grammar) {
  const char *valid[] = {
      "0 0 9 * * *",
      "  0 0 9 * * *\t\n",
      "0 0 0 * jan,MAR-may *",
      "0 0 0 ? * Mon-Fri",
      "0 0 0 * * sun,tues,THURS,saturday",
      "*/15 0-30/7 1,2,3 1 1-12/2 1-7/3 2030-2100/5",
      "0 0 9 1, 15 * *",
      "0 0 9 1 - 5 * *",
      "0 0 9 1 ,15 * *",
      "0 0 9 5/10 * *",
      "0 0 9 * * SUN-SAT/1 ",
      "0 0 9 * JAN-DEC/1 *",
      "@yearly",
      "@monthly",
      "@weekly",
      "@daily",
      " @hourly ",
  };
  for (const char *e : valid) {
    EXPECT_TRUE(parse_cron(e)) << e;
  }
  const char *invalid[] = {
      "",
      "*/5 * * * *",     // five fields: no seconds
      "0 0 0 * * * * *", // eight
      "@DAILY",
      "@daily x",
      "@annually",
      "@midnight",
      "@reboot",
      "0 0 0 * * 0", // day of week counts from 1
      "0 0 0 * * 8",
      "0 60 * * * *",
      "60 * * * * *",
      "0 0 24 * * *",
      "0 0 0 0 * *",
      "0 0 0 32 * *",
      "0 0 0 * 13 *",
      "0 0 0 5-1 * *",
      "0 0 JAN * * *",   // names only for months and days of week
      "0 0 0 * * MON/2", // a lone name takes no step
      "0 0 0 * * */8",
      "*/0 * * * * *",
      "*/60 * * * * *",
      "? * * * * *", // "?" only in the day fields
      "0 0 0 * * * 1969",
      "0 0 0 * * * 2101",
      "4294967296 * * * * *",
      "0 0 0 1, * * *", // no white space before "*"
      "0 0 0 * FOO *",
      "0 0 0 * * * x",
      "0 0 0 1-FEB * *",
      "0,,1 0 0 * * *",
      "0 0 0 * * MON-",
  };
  for (const char *e : invalid) {
    EXPECT_FALSE(parse_cron(e)) << e;
  }
}

TEST(CronExpression, NextMatch) {
  struct Case {
    const char *expr;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"0 */5 * * * *", kNineUtc},
      {"*/20 * * * * *", kNineUtc - 20000}, // 08:59:40
      {"30 59 8 * * *",
       kNineUtc - 30000 + 86400000}, // tomorrow: strictly after
      {"@daily", 1893542400000},
      {"@hourly", kNineUtc},
      {"@weekly", 1893888000000}, // Sunday 2030-01-06
      {"0 0 12 * * MON-FRI", kNineUtc + 3 * 3600000},
      {"0 0 0 13 * FRI", 1915488000000}, // Friday 2030-09-13
      {"0 0 0 29 2 *", 1961625600000},   // 2032-02-29
      {"0 0 0 1 1 * 2031,2035", 1924992000000},
      {"0 0 9 1, 15 * *", kNineUtc},
      {"0 0 0 31 2 *", std::nullopt},
      {"0 0 0 1 1 * 2020", std::nullopt},
      {"0 0 0 31 4,6,9,11 *", std::nullopt},
      {"not cron", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(cron(c.expr), c.expected) << c.expr;
  }
  // Every result is a whole second strictly after now.
  EXPECT_EQ(cron("* * * * * *", kNineUtc), kNineUtc + 1000);
  EXPECT_EQ(cron("* * * * * *", kNineUtc + 999), kNineUtc + 1000);
  // Nothing after 2100.
  EXPECT_EQ(cron("* * * * * *", 4133980800000), std::nullopt); // 2101-01-01
}

TEST(CronExpression, EvaluatedInUtcWhateverTheZone) {
  testing_support::ScopedEnv env;
  env.set("TZ", "Asia/Tokyo");
  EXPECT_EQ(cron("0 0 9 * * *"), kNineUtc);
  EXPECT_EQ(
      next_run_at_ms_from(ScheduleCron{"0 0 9 * * *", "Europe/Paris", 5}, kNow),
      kNineUtc);
}

TEST(AtSchedule, OffsetAndLocalForms) {
  testing_support::ScopedEnv env;
  env.set("TZ", "UTC");
  constexpr int64_t kBefore = 1893400000000;
  struct Case {
    const char *at;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"2030-01-01T09:00:00Z", kNineUtc},
      {"2030-01-01T09:00:00+08:00", 1893459600000},
      {"2030-01-01T09:00:00-01:30", kNineUtc + 5400000},
      {"2030-01-01T09:00:00\xE2\x88\x92"
       "01:00",
       kNineUtc + 3600000},
      {"2030-01-01t09:00:00z", kNineUtc},
      {"2030-01-01 09:00:00Z", kNineUtc},
      {"2030-01-01T09:00:00.9999Z", kNineUtc + 999},
      {"2030-01-01T09:00:00.5Z", kNineUtc + 500},
      {"2030-01-01T08:59:60Z", kNineUtc}, // a leap second
      {"2030-01-01T09:00:00", kNineUtc},  // local, TZ=UTC
      {"2030-01-01 09:00:00", std::nullopt},
      {"2030-01-01T09:00:00.5", std::nullopt},
      {"2030-01-01T09:00:00+0100", std::nullopt},
      {"2030-01-01T09:00:00+24:00", std::nullopt},
      {"2030-01-01T09:00:00+01:60", std::nullopt},
      {"2030-02-29T09:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T09:00:00Z ", std::nullopt},
      {"2030-1-01T09:00:00Z", std::nullopt},
      {"2020-01-01T09:00:00Z", std::nullopt}, // past
      {"tomorrow", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(next_run_at_ms_from(ScheduleAt{c.at}, kBefore), c.expected)
        << c.at;
  }
  // Not later than now: nothing, in both forms.
  for (const char *at : {"2030-01-01T09:00:00Z", "2030-01-01T09:00:00"}) {
    EXPECT_EQ(next_run_at_ms_from(ScheduleAt{at}, kNineUtc), std::nullopt)
        << at;
    EXPECT_EQ(next_run_at_ms_from(ScheduleAt{at}, kNineUtc - 1), kNineUtc)
        << at;
  }
}

TEST(AtSchedule, LocalTimesAcrossClockChanges) {
  testing_support::ScopedEnv env;
  // Central European rules: forward at 02:00 on the last Sunday of March,
  // back at 03:00 on the last Sunday of October.
  env.set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  constexpr int64_t kBefore = 1893400000000;
  struct Case {
    const char *at;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"2030-01-01T10:00:00", kNineUtc},      // UTC+1
      {"2030-07-01T12:00:00", 1909130400000}, // UTC+2
      {"2030-03-31T02:30:00", std::nullopt},  // skipped
      {"2030-10-27T02:30:00", std::nullopt},  // repeated
      {"2030-10-27T03:30:00", 1919298600000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(next_run_at_ms_from(ScheduleAt{c.at}, kBefore), c.expected)
        << c.at;
  }
  // A change of TZ is noticed by the next computation.
  env.set("TZ", "UTC");
  EXPECT_EQ(next_run_at_ms_from(ScheduleAt{"2030-01-01T09:00:00"}, kBefore),
            kNineUtc);
}

TEST(EverySchedule, NowPlusTheInterval) {
  EXPECT_EQ(next_run_at_ms_from(ScheduleEvery{60000, 5}, kNow), kNow + 60000);
  EXPECT_EQ(next_run_at_ms_from(ScheduleEvery{0, {}}, kNow), kNow);
  // An interval past the largest count never comes due (it does not wrap
  // into the past).
  EXPECT_EQ(next_run_at_ms_from(
                ScheduleEvery{std::numeric_limits<uint64_t>::max(), {}}, kNow),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(
      next_run_at_ms_from(
          ScheduleEvery{
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), {}},
          kNow),
      std::numeric_limits<int64_t>::max());
}

TEST(NextRun, ReadsTheClock) {
  util::set_test_clock([] { return kNow; });
  EXPECT_EQ(next_run_at_ms(ScheduleEvery{1000, {}}), kNow + 1000);
  EXPECT_EQ(next_run_at_ms(ScheduleCron{"0 */5 * * * *", {}, {}}), kNineUtc);
  util::set_test_clock({});
}

} // namespace
