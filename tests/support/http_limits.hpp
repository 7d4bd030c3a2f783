// Shorter time limits or a smaller body cap for the HTTP clients made while
// the guard lives.
#pragma once

#include "http/client.hpp"

namespace testing_support {

class ScopedHttpLimits {
public:
  explicit ScopedHttpLimits(const http::Limits &limits) {
    http::set_limits_for_tests(limits);
  }
  ~ScopedHttpLimits() { http::set_limits_for_tests(std::nullopt); }
  ScopedHttpLimits(const ScopedHttpLimits &) = delete;
  ScopedHttpLimits &operator=(const ScopedHttpLimits &) = delete;
};

} // namespace testing_support
