// The times of "at" schedules: an RFC 3339 text or a local date and time
// that is accepted names an instant which, written back as RFC 3339, reads
// back to the same instant; and an "at" schedule comes due only after now.
// The input is one byte choosing the local time zone, then the text.
#include <cstdlib>
#include <ctime>

#include "fuzz/fuzz_check.hpp"
#include "ombrel/scheduled_task_next_run.hpp"
#include "ombrel/scheduled_task_records.hpp"

namespace {

constexpr const char *kZones[] = {
    "UTC",
    "Europe/Berlin",       // summer time
    "America/St_Johns",    // a half-hour offset
    "Australia/Lord_Howe", // a half-hour clock change
    "Pacific/Apia",        // a whole day skipped (2011-12-30)
    "Asia/Kathmandu",
};

// RFC 3339 writes years 0000 to 9999 only: an instant that an offset moves
// out of them ("0000-01-01T00:00:00+01:00") has no RFC 3339 form in UTC.
constexpr int64_t kYear0Ms = -62167219200000;     // 0000-01-01T00:00:00Z
constexpr int64_t kYear10000Ms = 253402300800000; // 10000-01-01T00:00:00Z

void check_round_trip(int64_t ms, std::string_view text) {
  if (ms < kYear0Ms || ms >= kYear10000Ms) {
    return;
  }
  const std::string written = ombrel::epoch_ms_to_rfc3339(ms);
  auto back = ombrel::parse_rfc3339_ms(written);
  fuzz::check(back.has_value(), "the written form " + written + " of " +
                                    std::string(text) + " does not read");
  fuzz::check(*back == ms, "the written form " + written + " of " +
                               std::string(text) + " names another instant");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  if (size < 1) {
    return 0;
  }
  setenv("TZ", kZones[data[0] % std::size(kZones)], 1);
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  const auto utc = ombrel::parse_rfc3339_ms(text);
  if (utc) {
    check_round_trip(*utc, text);
  }
  const auto local = ombrel::parse_local_datetime_ms(text);
  if (local) {
    check_round_trip(*local, text);
  }
  fuzz::check(!(utc && local), "a text is read both ways");

  const int64_t now = 1700000000000 + (data[0] >> 3) * 86400000LL * 365;
  auto due =
      ombrel::next_run_at_ms_from(ombrel::ScheduleAt{std::string(text)}, now);
  if (due) {
    fuzz::check(*due > now, "an at schedule comes due before now");
    fuzz::check(due == utc || due == local, "due at another instant");
  }
  return 0;
}
