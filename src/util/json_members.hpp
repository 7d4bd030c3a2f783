// The members of a JSON object's text, found in one pass without building
// any value: for documents too large to be built whole, whose members are
// kept or moved elsewhere as the text they are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// One member of an object as its text holds it. The views point into the
// text that was scanned.
struct JsonMemberText {
  // The name as written, quotes included.
  std::string_view name_text;
  // The value as written, from its first byte to its last.
  std::string_view value_text;
  // The member's place among the object's members, first 0.
  std::size_t index = 0;

  // The bytes of `"name":value,` as written.
  std::size_t bytes() const { return name_text.size() + value_text.size() + 2; }
};

// The members of `text` when it is one JSON object with nothing but white
// space around it (the grammar checked throughout, strings valid UTF-8,
// nesting to any depth); none otherwise. Of two members whose names are
// written alike, only the later is answered, as a reader keeps it.
std::optional<std::vector<JsonMemberText>>
scan_json_members(std::string_view text);

// The name of a member, escapes undone; none when the name holds escapes
// and is longer than `max_bytes` as written (undoing them is then left
// undone).
std::optional<std::string> json_member_name(const JsonMemberText &member,
                                            std::size_t max_bytes);

} // namespace util
