// Wall-clock milliseconds, with an override that tests can set.
#pragma once

#include <cstdint>
#include <functional>

namespace util {

// Current time as signed milliseconds since 1970-01-01T00:00:00 UTC, rounded
// down. Reads the real-time clock unless a test clock is installed.
int64_t now_ms();

// Converts a point given as seconds and nanoseconds since the epoch into
// milliseconds (rounded down, also before 1970).
int64_t epoch_to_ms(int64_t seconds, int64_t nanos);

// Installs a clock used by now_ms() in place of the system clock; an empty
// function restores the system clock. Meant for tests.
void set_test_clock(std::function<int64_t()> clock);

} // namespace util
