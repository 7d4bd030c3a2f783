// Version-4 UUIDs from the operating system's random source.
#pragma once

#include <string>

namespace util {

// A new version-4 UUID as 36 characters of lower-case hyphenated text.
std::string new_uuid_v4();

// Fills the buffer from the operating system's random source; aborts the
// process when the source cannot be read (nothing sane can follow).
void os_random_bytes(void *buffer, std::size_t size);

} // namespace util
