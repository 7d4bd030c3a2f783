/*
 * Encodes bytes as standard base64 with padding, and decodes strictly. Decoding runs every whole
 * quad except the last through a lookup table. It then checks the final quad on its own for
 * padding placement, length and unused bits, so each error can name the first bad offset.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace util {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kPad = '=';
constexpr std::uint8_t kInvalid = 0xff;

// Built at compile time: every byte maps to kInvalid except the 64 alphabet characters, which map
// to their index. "=" stays invalid there and is tested separately.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto &v : table) {
    v = kInvalid;
  }
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return err(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

} // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each 3 bytes, or part of them, become 4 characters; for example, 4 bytes reserve (4 + 2) / 3 *
  // 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is split into four 6-bit indices; for example, bytes
    // 0x00 0x00 0x01 give n = 1 and indices 0, 0, 0, 1.
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives 8 bits, written as two characters and "=="; two leftover bytes give 16
  // bits, written as three characters and "=".
  if (rest == 1) {
    const std::uint32_t n = at(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const auto byte_at = [&](std::size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const std::size_t rem = text.size() % 4;
  // A single character beyond the last whole quad that cannot belong to
  // the text (a trailing line break, say) is named first.
  if (rem == 1) {
    // A length with remainder 1 can never be valid, so a stray last character that is not padding
    // is reported ahead of errors earlier in the text.
    const unsigned char last = byte_at(text.size() - 1);
    if (last != kPad && kDecode[last] == kInvalid) {
      return invalid_symbol(text.size() - 1, last);
    }
  }
  // Every quad but the last, which may hold padding.
  std::size_t body = text.size() - rem;
  // When the length divides by 4, the last quad is held back for the padding checks; for example,
  // 8 characters give body 4, and the loop below decodes one quad.
  if (rem == 0 && body >= 4) {
    body -= 4;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t q = 0; q < body; q += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = q; k < q + 4; ++k) {
      const std::uint8_t v = kDecode[byte_at(k)];
      if (v == kInvalid) {
        return invalid_symbol(k, byte_at(k));
      }
      // Four 6-bit values make 24 bits, which are written out as three bytes.
      n = (n << 6) | v;
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
  }

  // The last, possibly partial, quad.
  std::array<std::uint8_t, 4> morsels{};
  std::size_t count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = body; k < text.size(); ++k) {
    const unsigned char b = byte_at(k);
    const std::size_t in_quad = k - body;
    if (b == kPad) {
      // Padding may follow two or three symbols only.
      if (in_quad < 2) {
        // Padding in the first or second position of the quad is rejected at once.
        return invalid_symbol(k, b);
      }
      if (padding == 0) {
        first_padding = k;
      }
      ++padding;
      continue;
    }
    if (padding > 0) {
      // A symbol after padding: the padding is out of place.
      return invalid_symbol(first_padding, kPad);
    }
    const std::uint8_t v = kDecode[b];
    if (v == kInvalid) {
      return invalid_symbol(k, b);
    }
    last_symbol = b;
    morsels[count++] = v;
  }
  // Fewer than two symbols cannot make a byte. Empty text passes every check and decodes to
  // nothing.
  if (!text.empty() && count < 2) {
    return err(fmt::format("Invalid input length: {}", body + count));
  }
  // Symbols plus padding must fill the quad, so unpadded "AAA" fails here while "AA==" passes.
  if ((padding + count) % 4 != 0) {
    return err("Invalid padding");
  }
  // 2, 3 or 4 symbols give 12, 18 or 24 bits, which is 1, 2 or 3 whole bytes.
  const std::size_t tail_bytes = count * 6 / 8;
  const std::uint32_t n =
      (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
      (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // The mask covers the bits below the decoded bytes. With 2 symbols, tail_bytes is 1 and the mask
  // is 0x00FFFFFF, so a set bit among the second symbol's low 4 bits fails.
  const std::uint32_t unused = ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((n & unused) != 0) {
    return err(fmt::format("Invalid last symbol {}, offset {}.", last_symbol,
                           body + count - 1));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    // Bytes are taken from the top, at shifts of 24, 16 and then 8.
    out.push_back(static_cast<char>((n >> (24 - 8 * k)) & 0xff));
  }
  return out;
}

} // namespace util
