/*
 * Reads bytes from getrandom and formats sixteen of them as version-4 UUID text.
 */
#include "util/uuid.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

#include "util/fatal.hpp"

namespace util {

void os_random_bytes(void *buffer, std::size_t size) {
  auto *out = static_cast<unsigned char *>(buffer);
  std::size_t done = 0;
  // getrandom may fill less than asked, so the loop asks again for the rest; EINTR just retries.
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fatal("failed to read the operating system's random source");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string new_uuid_v4() {
  uint8_t b[16];
  os_random_bytes(b, sizeof b);
  // Byte 6's high nibble becomes 4 (version) and byte 8's top two bits become 10 (variant).
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char *hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      s.push_back('-');
    }
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0x0f]);
  }
  return s;
}

} // namespace util
