/*
 * Checks, repairs and trims UTF-8 by walking it one sequence at a time: scan_sequence measures the
 * longest valid prefix at a position, and utf8_lossy, is_valid_utf8 and trim_ws all advance by
 * that length, so a bad run is split the same way by each. decode_at gives the code point that
 * trimming tests for white space.
 */
#include "util/text.hpp"

#include <cstdint>

namespace util {

namespace {

// Length of the longest valid prefix of a UTF-8 sequence starting at i, and
// whether that prefix is a complete character.
struct SeqScan {
  std::size_t length;
  bool complete;
};

// The lead byte fixes how many continuation bytes follow and the range allowed for the first one;
// the narrowed ranges after E0, ED, F0 and F4 are UTF-8's limits on overlong forms, surrogates and
// code points past U+10FFFF. A failure returns the bytes read so far, at least one, so callers
// always move on.
SeqScan scan_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    return {1, true};
  }
  std::size_t need = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) {
      return {len, false};
    }
    const auto b = static_cast<uint8_t>(s[i + len]);
    if (b < lo || b > hi) {
      return {len, false};
    }
    lo = 0x80;
    hi = 0xBF;
    ++len;
  }
  return {len, true};
}

// Expects a complete sequence of `len` bytes from scan_sequence: the lead byte is masked by length
// and each continuation byte adds six bits.
uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (len == 1) {
    return b0;
  }
  uint32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  }
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    SeqScan scan = scan_sequence(bytes, i);
    if (scan.complete) {
      out.append(bytes.substr(i, scan.length));
    } else {
      // One U+FFFD per failed prefix: bytes E2 82 then 'A' scan as length 2, so they give one
      // replacement and 'A' is kept.
      out.append("\xEF\xBF\xBD");
    }
    i += scan.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    SeqScan scan = scan_sequence(bytes, i);
    if (!scan.complete) {
      return false;
    }
    i += scan.length;
  }
  return true;
}

std::string_view trim_ws(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    SeqScan scan = scan_sequence(text, begin);
    if (!scan.complete ||
        !is_white_space(decode_at(text, begin, scan.length))) {
      break;
    }
    begin += scan.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Goes back over at most three continuation bytes; the scan must then end exactly at `end`, so
    // a stray continuation byte or a cut sequence stops the trim rather than being removed.
    while (start > begin &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    SeqScan scan = scan_sequence(text, start);
    if (!scan.complete || start + scan.length != end ||
        !is_white_space(decode_at(text, start, scan.length))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

} // namespace util
