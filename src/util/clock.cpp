/*
 * Gives wall-clock milliseconds, or a test clock's value when one is installed; one mutex guards
 * installing and reading that clock.
 */
#include "util/clock.hpp"

#include <ctime>
#include <mutex>

namespace util {

namespace {
std::mutex g_clock_mutex;
std::function<int64_t()> g_test_clock;
} // namespace

int64_t epoch_to_ms(int64_t seconds, int64_t nanos) {
  // Floor division keeps the "rounded down" rule for instants before 1970.
  int64_t total_ms = seconds * 1000;
  int64_t sub = nanos / 1000000;
  // Division truncates negative nanos toward zero, so one is taken off. For example, seconds 0 and
  // nanos -1500000 give -1 - 1 = -2 ms.
  if (nanos < 0 && nanos % 1000000 != 0) {
    sub -= 1;
  }
  return total_ms + sub;
}

int64_t now_ms() {
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (g_test_clock) {
      // The test clock runs while the lock is held, so it must not call set_test_clock.
      return g_test_clock();
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return epoch_to_ms(static_cast<int64_t>(ts.tv_sec),
                     static_cast<int64_t>(ts.tv_nsec));
}

void set_test_clock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_test_clock = std::move(clock);
}

} // namespace util
