// The skill scan: one record per skill folder of the skills root, read from
// its "SKILL.md" header, and the listing reply most skill commands answer.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}
namespace ombrel {
class DbPool;
}

namespace skills {

// The header of a "SKILL.md": key to value.
using SkillFrontMatter = std::map<std::string, std::string>;

// Reads the block between a first line "---" and the next line that trims
// to "---" (or the end of the text); empty without such a first line.
SkillFrontMatter parse_skill_front_matter(std::string_view text);

// The id of a skill folder: the header "name" when present, else the
// folder's name (invalid UTF-8 replaced).
std::string skill_id_of(const SkillFrontMatter &header,
                        const std::filesystem::path &dir);

// The kv key of a skill's enabled flag and of its configuration.
std::string enabled_key(std::string_view id);
std::string config_key(std::string_view id);

// True when the first record's lower-cased name sorts before the second's.
bool skill_name_less(const util::Json &a, const util::Json &b);

// The records of the skills root, sorted by name (stable). Errors: "SKILLs
// root not found", a listing or read error of the file system, a database
// error.
util::Result<std::vector<util::Json>> scan_skills(shell::App &app,
                                                  ombrel::DbPool &pool);

// {"skills": [...], "success": true}, or {"error": text, "success": false}.
util::Json list_skills_reply(shell::App &app, ombrel::DbPool &pool);

} // namespace skills
