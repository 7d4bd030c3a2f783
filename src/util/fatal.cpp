/*
 * Writes the message and a line break to standard error, flushes it and the log, then aborts.
 */
#include "util/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/log.hpp"

namespace util {

void fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  log::flush();
  std::abort();
}

} // namespace util
