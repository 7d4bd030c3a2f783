// The bridge's waits and limits in force: the defaults of mcp_bridge.hpp
// unless a test has changed them; and the limit of open descriptors that
// the bridge's connections share with the rest of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace ombrel {

std::chrono::milliseconds ask_user_wait();
std::chrono::milliseconds bridge_query_wait();
std::chrono::milliseconds bridge_client_deadline();
std::chrono::milliseconds bridge_unproven_body_deadline();
std::size_t bridge_max_connections();
std::size_t bridge_waiting_bytes_limit();

// The bodies of requests whose head lacks the right secret that are read at
// once, in sum: each is charged its declared length (the body limit when
// it declares none) before it is read. Past it such a request is answered
// 401 at once, its body unread.
inline constexpr std::size_t kBridgeUnprovenBodyBytes = 8 * 1024 * 1024;

// The bytes charged to the bodies without the right secret being read, in
// sum, within kBridgeUnprovenBodyBytes.
class UnprovenBodyBytes {
public:
  // A charge taken; given back when it goes.
  class Share {
  public:
    Share(UnprovenBodyBytes &owner, std::size_t bytes)
        : owner_(&owner), bytes_(bytes) {}
    Share(Share &&other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
    Share &operator=(Share &&) = delete;
    ~Share() {
      if (owner_) {
        owner_->held_.fetch_sub(bytes_);
      }
    }

  private:
    UnprovenBodyBytes *owner_;
    std::size_t bytes_;
  };

  // The charge of `bytes`, or none when the sum would pass the limit.
  std::optional<Share> take(std::size_t bytes);
  std::size_t held() const { return held_.load(); }

private:
  std::atomic<std::size_t> held_{0};
};

// Shortens the two waits (tests); zero restores 120 s and 30 s.
void set_bridge_waits_for_tests(std::chrono::milliseconds ask_user,
                                std::chrono::milliseconds query);

// Changes the client deadline, the connection cap and the body deadline of
// a request without the secret (tests); zero restores 30 s, 256 and 5 s.
void set_bridge_limits_for_tests(
    std::chrono::milliseconds client_deadline, std::size_t max_connections,
    std::chrono::milliseconds unproven_body_deadline =
        std::chrono::milliseconds(0));

// Changes the bytes that waiting requests may hold in sum (tests); zero
// restores 256 MiB.
void set_bridge_waiting_bytes_for_tests(std::size_t limit);

// Open bridge connections at most, waiting ones included, for a process
// allowed `descriptor_limit` descriptors: half of what the reserve leaves
// (each connection is one descriptor, and as many are left for the rest), at
// least 16. The cap above applies as well, to connections that do not wait.
std::size_t bridge_open_limit(uint64_t descriptor_limit);

// Raises the process's soft limit of open descriptors to its hard limit and
// yields the soft limit in force afterwards (the old one when it cannot be
// raised). Called once, early at start-up, before threads start.
uint64_t raise_descriptor_limit();

} // namespace ombrel
