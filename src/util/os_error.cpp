/*
 * Formats error numbers as their strerror text followed by "(os error N)", and passes other error
 * codes' own messages through.
 */
#include "util/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace util {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number),
                     error_number);
}

std::string os_error_text(const std::error_code &ec) {
  if (ec.category() == std::generic_category() ||
      ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

} // namespace util
