/*
 * Computes when a scheduled task is next due, and parses the two time texts an at schedule may
 * hold. Both parsers use date_time, which reads the fixed date and time fields into a WallTime,
 * and wall_ms, which converts that to milliseconds as if the wall time were UTC. The RFC 3339
 * parser then subtracts the written offset, while the local parser asks the C library for the
 * zone's offset under a shared mutex. next_run_at_ms_from chooses the case from the schedule
 * variant.
 */
#include "ombrel/scheduled_task_next_run.hpp"

#include <ctime>
#include <limits>
#include <mutex>
#include <set>

#include "ombrel/scheduled_task_calendar.hpp"
#include "ombrel/scheduled_task_cron.hpp"
#include "util/clock.hpp"

namespace ombrel {

namespace {

// Reads exactly n digits at pos.
std::optional<unsigned> digits(std::string_view t, std::size_t &pos,
                               std::size_t n) {
  // pos only advances when all n characters are digits, so a failed read leaves it unchanged.
  if (pos + n > t.size()) {
    return std::nullopt;
  }
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[pos + i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

bool literal(std::string_view t, std::size_t &pos, char c) {
  if (pos < t.size() && t[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

struct WallTime {
  int64_t days = 0; // since 1970-01-01
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0; // 0-60
};

// "YYYY-MM-DD", a separator accepted by `sep`, "HH:MM:SS".
template <class Sep>
std::optional<WallTime> date_time(std::string_view t, std::size_t &pos, Sep sep,
                                  unsigned max_second) {
  auto y = digits(t, pos, 4);
  if (!y || !literal(t, pos, '-')) {
    return std::nullopt;
  }
  auto mo = digits(t, pos, 2);
  if (!mo || !literal(t, pos, '-')) {
    return std::nullopt;
  }
  auto d = digits(t, pos, 2);
  if (!d || pos >= t.size() || !sep(t[pos])) {
    return std::nullopt;
  }
  ++pos;
  auto h = digits(t, pos, 2);
  if (!h || !literal(t, pos, ':')) {
    return std::nullopt;
  }
  auto mi = digits(t, pos, 2);
  if (!mi || !literal(t, pos, ':')) {
    return std::nullopt;
  }
  auto s = digits(t, pos, 2);
  if (!s) {
    return std::nullopt;
  }
  // Ranges are checked only after every field is read. max_second is 60 for RFC 3339, which allows
  // a leap second, and 59 for local times.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > calendar::days_in_month(*y, *mo) ||
      *h > 23 || *mi > 59 || *s > max_second) {
    return std::nullopt;
  }
  return WallTime{calendar::days_from_civil(*y, *mo, *d), *h, *mi, *s};
}

int64_t wall_ms(const WallTime &w) {
  // Second 60 counts as 59 plus one whole second, so 23:59:60 gives the same instant as 00:00:00
  // of the next day.
  const unsigned sec = w.second == 60 ? 59 : w.second;
  int64_t ms = w.days * 86400000 + int64_t{w.hour} * 3600000 +
               int64_t{w.minute} * 60000 + int64_t{sec} * 1000;
  if (w.second == 60) {
    ms += 1000; // a leap second: second 59 and one more whole second
  }
  return ms;
}

// The local zone's offset from UTC at an instant, in seconds.
std::optional<int64_t> local_offset(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) {
    return std::nullopt;
  }
  // tm_gmtoff is the offset east of UTC in seconds, for example 3600 for a zone one hour ahead.
  return tm.tm_gmtoff;
}

std::mutex &tz_mutex() {
  static std::mutex m;
  return m;
}

} // namespace

std::optional<int64_t> parse_rfc3339_ms(std::string_view t) {
  std::size_t pos = 0;
  auto wall = date_time(
      t, pos, [](char c) { return c == 'T' || c == 't' || c == ' '; }, 60);
  if (!wall) {
    return std::nullopt;
  }
  int64_t frac_ms = 0;
  // Any number of fraction digits is accepted, but only the first three count and shorter
  // fractions are padded: ".5" gives 500 ms and ".1234" gives 123 ms. A dot with no digits is
  // rejected.
  if (literal(t, pos, '.')) {
    std::size_t n = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (n < 3) {
        frac_ms = frac_ms * 10 + (t[pos] - '0');
      }
      ++n;
      ++pos;
    }
    if (n == 0) {
      return std::nullopt;
    }
    for (; n < 3; ++n) {
      frac_ms *= 10;
    }
  }
  int64_t offset_s = 0;
  if (literal(t, pos, 'Z') || literal(t, pos, 'z')) {
    // UTC
  } else {
    int sign = 0;
    if (literal(t, pos, '+')) {
      sign = 1;
    } else if (literal(t, pos, '-')) {
      sign = -1;
    } else if (t.substr(pos, 3) == "\xE2\x88\x92") { // U+2212 minus sign
      pos += 3;
      sign = -1;
    } else {
      return std::nullopt;
    }
    auto oh = digits(t, pos, 2);
    if (!oh || !literal(t, pos, ':')) {
      return std::nullopt;
    }
    auto om = digits(t, pos, 2);
    if (!om || *om > 59 || *oh > 23) {
      return std::nullopt;
    }
    // A positive offset means local time is ahead of UTC and is subtracted below: 12:00:00+02:00
    // gives 10:00:00 UTC.
    offset_s = sign * (int64_t{*oh} * 3600 + int64_t{*om} * 60);
  }
  if (pos != t.size()) {
    return std::nullopt;
  }
  return wall_ms(*wall) + frac_ms - offset_s * 1000;
}

std::optional<int64_t> parse_local_datetime_ms(std::string_view t) {
  std::size_t pos = 0;
  auto wall = date_time(
      t, pos, [](char c) { return c == 'T'; }, 59);
  if (!wall || pos != t.size()) {
    return std::nullopt;
  }
  // w is the wall time in seconds read as UTC; the instant sought is w minus the zone's offset at
  // that instant.
  const int64_t w = wall_ms(*wall) / 1000;
  std::set<int64_t> instants;
  {
    // tzset notices a changed TZ or zone file; the lock keeps two readers
    // from reloading the zone under each other.
    std::lock_guard<std::mutex> lock(tz_mutex());
    tzset();
    // Offsets are sampled a day to either side as well, so both offsets around a nearby clock
    // change are tried. A candidate is kept only if the zone really has that offset at it: a
    // repeated hour leaves two candidates, a skipped hour none. The set merges candidates from
    // probes that share an offset.
    for (int64_t probe : {w - 86400, w, w + 86400}) {
      auto off = local_offset(probe);
      if (!off) {
        continue;
      }
      const int64_t candidate = w - *off;
      auto back = local_offset(candidate);
      if (back && *back == *off) {
        instants.insert(candidate);
      }
    }
  }
  if (instants.size() != 1) {
    return std::nullopt; // skipped or repeated by a clock change
  }
  return *instants.begin() * 1000;
}

std::optional<int64_t> next_run_at_ms(const TaskSchedule &schedule) {
  return next_run_at_ms_from(schedule, util::now_ms());
}

std::optional<int64_t> next_run_at_ms_from(const TaskSchedule &schedule,
                                           int64_t now_ms) {
  if (const auto *at = std::get_if<ScheduleAt>(&schedule)) {
    // A text this parser rejects, or a time not strictly after now, falls through to the local
    // form.
    if (auto ms = parse_rfc3339_ms(at->at); ms && *ms > now_ms) {
      return ms;
    }
    if (auto ms = parse_local_datetime_ms(at->at); ms && *ms > now_ms) {
      return ms;
    }
    return std::nullopt;
  }
  if (const auto *every = std::get_if<ScheduleEvery>(&schedule)) {
    // An interval that would carry past the largest count is held there,
    // so that the task is never due rather than due in the past.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // For example, now_ms = kMax - 10 with every_ms = 11 exceeds the 10 that remain, so kMax is
    // returned. The sum below is done in unsigned arithmetic and cast back.
    if (now_ms >= 0 && every->every_ms > static_cast<uint64_t>(kMax - now_ms)) {
      return kMax;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(now_ms) +
                                every->every_ms);
  }
  const auto &cron = std::get<ScheduleCron>(schedule);
  auto parsed = parse_cron(cron.expr);
  if (!parsed) {
    return std::nullopt;
  }
  // The cron search works in whole seconds. floor_div rounds down, so now_ms = -1 becomes second
  // -1, and the second found is scaled back to milliseconds.
  auto next = cron_next_after(*parsed, calendar::floor_div(now_ms, 1000));
  if (!next) {
    return std::nullopt;
  }
  return *next * 1000;
}

} // namespace ombrel
