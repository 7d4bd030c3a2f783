// Base64: the input as bytes survives encode then decode; the input as text
// is either decoded, and then is the one encoding of what it decodes to (the
// decoder is strict), or refused with one of the decoder's four messages.
#include <regex>

#include "fuzz/fuzz_check.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  const std::string encoded = util::base64_encode(input);
  auto round = util::base64_decode(encoded);
  fuzz::check(round.ok(), "the encoder's text is refused");
  fuzz::check(*round == input, "decode(encode(bytes)) differs");

  auto decoded = util::base64_decode(input);
  if (decoded) {
    fuzz::check(util::base64_encode(*decoded) == input,
                "an accepted text is not the encoding of what it decodes to");
    return 0;
  }
  static const std::regex kMessages(
      R"(Invalid symbol \d+, offset \d+\.|Invalid input length: \d+|)"
      R"(Invalid last symbol \d+, offset \d+\.|Invalid padding)");
  fuzz::check(std::regex_match(decoded.error(), kMessages),
              "unknown message: " + decoded.error());
  return 0;
}
