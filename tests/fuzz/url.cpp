// The URL parser: whatever it accepts has a lower-case scheme and a written
// form that the parser accepts again and writes unchanged.
#include "util/url.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  auto url = util::parse_absolute_url(fuzz::as_text(data, size));
  if (!url) {
    // A refusal must carry a non-empty message, so an error returned without an explanation fails
    // the check.
    fuzz::check(!url.error().empty(), "a refusal without a message");
    return 0;
  }
  fuzz::check(!url->scheme.empty(), "an empty scheme");
  for (char c : url->scheme) {
    // Each scheme character must be a lower-case letter, a digit, '+', '-' or '.', so an
    // upper-case letter kept from the input fails here.
    fuzz::check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.',
                "the scheme is not lower case: " + url->scheme);
  }
  fuzz::check(url->serialized.starts_with(url->scheme + ":"),
              "the written form does not begin with the scheme: " +
                  url->serialized);
  // The written form is parsed again. It must be accepted, and its written form and scheme must
  // match the first parse, so that writing it twice gives the same text.
  auto again = util::parse_absolute_url(url->serialized);
  // The error is read only when the second parse failed; on success an empty string goes into the
  // message instead.
  fuzz::check(again.ok(), "the written form is refused: " + url->serialized +
                              " (" + (again ? "" : again.error()) + ")");
  fuzz::check(again->serialized == url->serialized,
              "not idempotent: " + url->serialized + " -> " +
                  again->serialized);
  fuzz::check(again->scheme == url->scheme, "the scheme changed");
  return 0;
}
