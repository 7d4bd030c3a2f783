// The header of a skill's "SKILL.md": any text is read without a crash; from
// a text in UTF-8 (the scan refuses others) every key and value is UTF-8
// and the record the scan builds from them writes as JSON.
#include <filesystem>

#include "fuzz/fuzz_check.hpp"
#include "skills/skill_scan.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const skills::SkillFrontMatter header =
      skills::parse_skill_front_matter(text);
  const std::string id = skills::skill_id_of(header, "/skills/folder");
  if (!util::is_valid_utf8(text)) {
    return 0;
  }
  util::Json record = util::Json::object();
  for (const auto &[key, value] : header) {
    fuzz::check(util::is_valid_utf8(key) && util::is_valid_utf8(value),
                "a key or value is not UTF-8: " + key);
    record[key] = value;
  }
  record["id"] = id;
  try {
    (void)util::dump_json(record);
  } catch (const std::exception &e) {
    fuzz::fail(std::string("the record does not write: ") + e.what());
  }
  return 0;
}
