// The operating system's description of an error number, in one form for
// every message that passes it on.
#pragma once

#include <string>
#include <system_error>

namespace util {

// "<message> (os error <n>)", the platform's message for the error number.
std::string os_error_text(int error_number);
// The same for a system or generic error code; other codes give their own
// message.
std::string os_error_text(const std::error_code &ec);

} // namespace util
