/*
 * Holds the bridge's waits and limits in force and the accounting of bytes charged to bodies
 * without the right secret. Each wait or limit lives in an atomic that only the test setters
 * write; a stored zero or less means "use the default", so every getter falls back to its
 * constant. The ask-user wait has one more source, an environment override read once, which a test
 * value still outranks. The two descriptor functions size the bridge from the process's open-file
 * limit, raising it first.
 */
#include "ombrel/bridge_limits.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/resource.h>

#include "ombrel/mcp_bridge.hpp"
#include "shell/driver.hpp"

namespace ombrel {

namespace {

std::atomic<int64_t> g_ask_user_wait_ms{0};
std::atomic<int64_t> g_query_wait_ms{0};
std::atomic<int64_t> g_client_deadline_ms{0};
std::atomic<std::size_t> g_max_connections{0};
std::atomic<int64_t> g_unproven_body_deadline_ms{0};
std::atomic<std::size_t> g_waiting_bytes{0};

// Automation (a process with its driver socket) may shorten the wait for an
// answer to a question with QUORRIN_ASK_USER_WAIT_MS, a whole number of
// milliseconds below the default; read once. Zero when not set.
int64_t ask_user_wait_from_env() {
  // The static lambda runs on first use only, so a change to the environment afterwards is never
  // seen.
  static const int64_t ms = [] {
    const char *driver = std::getenv(shell::kDriverEnv);
    const char *value = std::getenv("QUORRIN_ASK_USER_WAIT_MS");
    if (!driver || !*driver || !value) {
      return int64_t{0};
    }
    const std::string_view text(value);
    int64_t parsed = 0;
    // The whole text must parse: "500ms" leaves end short of the text's end and gives zero, as do
    // zero, negatives and any value at or above the default.
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() ||
        parsed <= 0 || parsed >= kAskUserWait.count()) {
      return int64_t{0};
    }
    return parsed;
  }();
  return ms;
}

} // namespace

std::chrono::milliseconds ask_user_wait() {
  int64_t ms = g_ask_user_wait_ms.load();
  // A test's value, when set, wins over the environment; the environment is read only when no test
  // has set one.
  if (ms <= 0) {
    ms = ask_user_wait_from_env();
  }
  return ms > 0 ? std::chrono::milliseconds(ms) : kAskUserWait;
}

std::chrono::milliseconds bridge_query_wait() {
  const int64_t ms = g_query_wait_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kBridgeQueryWait;
}

std::chrono::milliseconds bridge_client_deadline() {
  const int64_t ms = g_client_deadline_ms.load(std::memory_order_relaxed);
  return ms > 0 ? std::chrono::milliseconds(ms) : kBridgeClientDeadline;
}

std::chrono::milliseconds bridge_unproven_body_deadline() {
  const int64_t ms =
      g_unproven_body_deadline_ms.load(std::memory_order_relaxed);
  return ms > 0 ? std::chrono::milliseconds(ms) : kBridgeUnprovenBodyDeadline;
}

std::size_t bridge_max_connections() {
  const std::size_t n = g_max_connections.load(std::memory_order_relaxed);
  return n > 0 ? n : kBridgeMaxConnections;
}

std::size_t bridge_waiting_bytes_limit() {
  const std::size_t n = g_waiting_bytes.load(std::memory_order_relaxed);
  return n > 0 ? n : kBridgeWaitingBytes;
}

void set_bridge_waits_for_tests(std::chrono::milliseconds ask_user,
                                std::chrono::milliseconds query) {
  g_ask_user_wait_ms = ask_user.count();
  g_query_wait_ms = query.count();
}

void set_bridge_limits_for_tests(
    std::chrono::milliseconds client_deadline, std::size_t max_connections,
    std::chrono::milliseconds unproven_body_deadline) {
  g_client_deadline_ms = client_deadline.count();
  g_max_connections = max_connections;
  g_unproven_body_deadline_ms = unproven_body_deadline.count();
}

void set_bridge_waiting_bytes_for_tests(std::size_t limit) {
  g_waiting_bytes = limit;
}

// Lock-free reservation: on a failed compare_exchange_weak `held` is reloaded, and the limit check
// runs again on the new sum before retrying.
std::optional<UnprovenBodyBytes::Share>
UnprovenBodyBytes::take(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    // Written as a subtraction so held + bytes cannot overflow. With the 8 MiB limit, 7 MiB held
    // and 2 MiB asked, 7 > 6 and the charge is refused.
    if (bytes > kBridgeUnprovenBodyBytes ||
        held > kBridgeUnprovenBodyBytes - bytes) {
      return std::nullopt;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return Share(*this, bytes);
}

std::size_t bridge_open_limit(uint64_t descriptor_limit) {
  constexpr uint64_t kLeast = 16;
  // With a descriptor limit of the reserve plus 100, left is 100 and the cap is 50; at or below
  // the reserve left is zero and the cap falls to 16.
  const uint64_t left = descriptor_limit > kBridgeDescriptorReserve
                            ? descriptor_limit - kBridgeDescriptorReserve
                            : 0;
  return static_cast<std::size_t>(std::max(kLeast, left / 2));
}

uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // When the limit cannot be read, 1024 descriptors are assumed.
    return 1024;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      return raised.rlim_cur;
    }
  }
  // Reached when the soft limit already equals the hard one or the raise failed; either way the
  // soft limit in force is returned.
  return limit.rlim_cur;
}

} // namespace ombrel
