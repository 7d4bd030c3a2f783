// The bridge's request pipeline on the bytes of one connection (head, body
// limit, content type, JSON record, secret): answered with one status of
// its list, or closed unanswered, and never let through without the secret.
#include <algorithm>

#include "fuzz/fuzz_check.hpp"
#include "ombrel/mcp_bridge.hpp"

namespace {
constexpr std::string_view kSecret = "s3cr3t-fuzz";
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const int status = ombrel::bridge_request_status(bytes, kSecret);
  constexpr int kStatuses[] = {0, 200, 400, 401, 404, 405, 413, 415, 422, 431};
  fuzz::check(std::find(std::begin(kStatuses), std::end(kStatuses), status) !=
                  std::end(kStatuses),
              "status " + std::to_string(status));
  if (status == 200) {
    fuzz::check(bytes.find(kSecret) != std::string_view::npos,
                "answered 200 without the secret");
  }
  return 0;
}
