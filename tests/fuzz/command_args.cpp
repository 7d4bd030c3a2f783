// Argument extraction of commands: any JSON text as the arguments of a row
// of argument kinds gives every argument a value or one rejection text,
// "invalid args `{key}` for command `{name}`: {why}", never a crash. The
// handlers are not run. The first byte gives the row's length, the next
// bytes one argument each (kind, optional, key); the rest is the JSON text.
#include <regex>

#include "command_binding.hpp"
#include "fuzz/fuzz_check.hpp"
#include "ombrel/mcp_bridge.hpp"
#include "ombrel/scheduled_task_json.hpp"

namespace {

// The same name goes into each invoke and is expected in every rejection head and in the
// missing-key reason, so both uses change together.
constexpr std::string_view kCommand = "fuzz_command";

// Sixteen keys, so the high four bits of a byte pick one directly; the empty key is included.
constexpr std::string_view kKeys[] = {
    "key",     "value",        "input",  "response",
    "queryId", "title",        "amount", "limit",
    "isMuted", "translations", "params", "sessionIds",
    "headers", "requestId",    "a",      "",
};

// The text must begin with the head naming this key and command, and the rest must match one whole
// reason of the regex; a prefix match does not pass.
void check_rejection(const std::string &text, std::string_view key) {
  static const std::regex kWhy(
      R"((invalid type|invalid value): [\s\S]+, expected [\s\S]+|)"
      R"(invalid length \d+, expected [\s\S]+|)"
      R"(missing field `[^`]*`|duplicate field `[^`]*`|)"
      R"(unknown variant `[\s\S]*`, expected [\s\S]+|)"
      R"(command fuzz_command missing required key [\s\S]*)");
  const std::string head = "invalid args `" + std::string(key) +
                           "` for command `" + std::string(kCommand) + "`: ";
  fuzz::check(text.starts_with(head), "not a rejection text: " + text);
  fuzz::check(std::regex_match(text.substr(head.size()), kWhy),
              "unknown reason: " + text);
}

// Each form tried here is checked only when it fails: a value that is extracted is not inspected.
template <class T>
void extract(const shell::Invoke &invoke, const quorrin::ArgSpec &spec,
             bool optional) {
  // Strings and JSON are also read by reference or pointer, the optional case taking the pointer
  // form, before the owned form below.
  if constexpr (std::is_same_v<T, std::string> ||
                std::is_same_v<T, util::Json>) {
    // Read in place, as command functions take them.
    auto value =
        optional ? quorrin::binding::extract_in_place<const T *>(invoke, spec)
                 : quorrin::binding::extract_in_place<const T &>(invoke, spec);
    if (!value) {
      check_rejection(value.error(), spec.key);
    }
  }
  if (optional) {
    auto value = quorrin::binding::extract_arg<std::optional<T>>(invoke, spec);
    if (!value) {
      check_rejection(value.error(), spec.key);
    }
  } else {
    auto value = quorrin::binding::extract_arg<T>(invoke, spec);
    if (!value) {
      check_rejection(value.error(), spec.key);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // The row has one to four arguments, from the first byte modulo 4.
  const std::size_t count = 1 + data[0] % 4;
  // The row's bytes must all be present before the JSON text starts; shorter inputs are skipped.
  if (size < 1 + count) {
    return 0;
  }
  auto args =
      util::parse_json(fuzz::as_text(data + 1 + count, size - 1 - count));
  // Text that is not JSON still has to give a message, and no argument is extracted from it.
  if (!args) {
    fuzz::check(!args.error().empty(), "a parse error without a message");
    return 0;
  }
  shell::Invoke invoke;
  invoke.command = std::string(kCommand);
  invoke.args = std::move(*args);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char b = data[1 + i];
    // Example: b = 0x2B gives key index 2, "input"; bit 8 is set, so it is optional; 43 % 12 = 7
    // picks the string map.
    const quorrin::ArgSpec spec{kKeys[(b >> 4) % std::size(kKeys)]};
    const bool optional = b & 8;
    // The kind uses the whole byte modulo 12, so it is not independent of the key and optional
    // bits.
    switch (b % 12) {
    case 0:
      extract<std::string>(invoke, spec, optional);
      break;
    case 1:
      extract<bool>(invoke, spec, optional);
      break;
    case 2:
      extract<int32_t>(invoke, spec, optional);
      break;
    case 3:
      extract<int64_t>(invoke, spec, optional);
      break;
    case 4:
      extract<uint64_t>(invoke, spec, optional);
      break;
    case 5:
      extract<util::Json>(invoke, spec, optional);
      break;
    case 6:
      extract<std::vector<std::string>>(invoke, spec, optional);
      break;
    case 7:
      extract<std::map<std::string, std::string>>(invoke, spec, optional);
      break;
    case 8:
      extract<ombrel::CreateTaskInput>(invoke, spec, optional);
      break;
    case 9:
      extract<ombrel::UpdateTaskInput>(invoke, spec, optional);
      break;
    case 10:
      extract<ombrel::AskUserResponse>(invoke, spec, optional);
      break;
    default:
      extract<ombrel::MissivoQueryResponse>(invoke, spec, optional);
      break;
    }
  }
  return 0;
}
