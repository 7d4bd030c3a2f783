// The fatal stop: the message goes to standard error, then the process aborts.
#pragma once

#include <string_view>

namespace util {

[[noreturn]] void fatal(std::string_view message);

} // namespace util
