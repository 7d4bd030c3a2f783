// The JSON column texts of scheduled tasks (schedule, payload, delivery,
// state): any text is read or refused with one of the readers' messages,
// and what is read writes a text that reads back to the same record. The
// first byte chooses the column.
#include <regex>

#include "fuzz/fuzz_check.hpp"
#include "ombrel/scheduled_task_records.hpp"

namespace {

void check_message(const std::string &message) {
  // A JSON syntax error keeps nlohmann's text after "parse error ...: ".
  static const std::regex kMessages(
      R"(((invalid type|invalid value): [\s\S]+, expected [\s\S]+|)"
      R"(missing field `[^`]*`|duplicate field `[^`]*`|)"
      R"(unknown variant `[\s\S]*`, expected [\s\S]+|recursion limit exceeded|)"
      R"(trailing characters|number out of range|)"
      R"(syntax error while parsing [\s\S]+))"
      R"(( at line \d+ column \d+)?)");
  fuzz::check(std::regex_match(message, kMessages),
              "unknown message: " + message);
}

template <class T>
void check_column(std::string_view text,
                  util::Result<T> (*parse)(std::string_view),
                  util::Result<std::string> (*serialize)(const T &)) {
  auto value = parse(text);
  if (!value) {
    check_message(value.error());
    return;
  }
  auto written = serialize(*value);
  fuzz::check(written.ok(), "a record read does not write");
  auto back = parse(*written);
  fuzz::check(back.ok(), "the written text does not read: " + *written);
  fuzz::check(*back == *value,
              "the written text reads differently: " + *written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
  case 0:
    check_column(text, &ombrel::parse_task_schedule,
                 &ombrel::serialize_task_schedule);
    break;
  case 1:
    check_column(text, &ombrel::parse_task_payload,
                 &ombrel::serialize_task_payload);
    break;
  case 2:
    check_column(text, &ombrel::parse_task_delivery,
                 &ombrel::serialize_task_delivery);
    break;
  default:
    check_column(text, &ombrel::parse_task_state,
                 &ombrel::serialize_task_state);
    break;
  }
  return 0;
}
