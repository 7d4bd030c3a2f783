/*
 * Builds the skill listing: scan_skills finds the skills root, reads the "SKILL.md" of each
 * sub-folder, parses its front-matter header into a key/value map, and turns it into one JSON
 * record. The enabled flag for each record comes from the kv table through the pool. The skill id
 * is the header's "name" or else the folder name, and enabled_key and config_key build the kv keys
 * from that id. Records are stable-sorted by lower-cased name, and list_skills_reply wraps either
 * the records or the scan's first error into the reply object that the settings commands also
 * return.
 */
#include "skills/skill_scan.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "ombrel/db.hpp"
#include "skills/skill_files.hpp"
#include "skills/skills_root.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace skills {

namespace {

// Splits at "\n", dropping a "\r" right before it; no empty line after a
// final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Example: "---\r\nname: x\n" gives "---" and "name: x". An empty text gives no lines, which
  // parse_skill_front_matter treats as a text without a header.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line with no "\n" after it keeps any trailing "\r", because only lines ended by
      // "\n" are trimmed.
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Every leading and trailing double quote goes, not just one matched pair: "\"\"a\"" becomes "a",
// and a value made only of quotes becomes empty.
std::string_view strip_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') {
    value.remove_prefix(1);
  }
  while (!value.empty() && value.back() == '"') {
    value.remove_suffix(1);
  }
  return value;
}

// ICU with the root locale makes the result independent of the process locale. The input is read
// as UTF-8 and written back as UTF-8.
std::string lower_case(const std::string &text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text)
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// "1", or "true" in any ASCII letter case.
bool enabled_value(const std::string &value) {
  if (value == "1") {
    return true;
  }
  // Only four-character texts can spell "true", so "yes", "0" or "TRUE " give false, while "TrUe"
  // lowers to "true".
  if (value.size() != 4) {
    return false;
  }
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower == "true";
}

// Modification time in milliseconds; now when it cannot be had or lies
// before the epoch.
int64_t modified_ms(const fs::path &file) {
  struct stat st {};
  // stat follows links, so a linked "SKILL.md" reports its target's time.
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
    return util::now_ms();
  }
  // Nanoseconds are truncated rather than rounded: tv_sec 12 and tv_nsec 345678901 give 12345.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 +
         st.st_mtim.tv_nsec / 1000000;
}

util::Json optional_header(const SkillFrontMatter &header, const char *key) {
  auto it = header.find(key);
  // An absent key becomes JSON null, so the record carries the key in both cases.
  return it == header.end() ? util::Json(nullptr) : util::Json(it->second);
}

} // namespace

SkillFrontMatter parse_skill_front_matter(std::string_view text) {
  SkillFrontMatter header;
  const auto lines = split_lines(text);
  // The opening marker must be exactly "---" once "\r" is removed, with no surrounding spaces.
  // Later lines are trimmed before they are checked.
  if (lines.empty() || lines.front() != "---") {
    return header;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = util::trim_ws(lines[i]);
    // Without a closing marker, every remaining line of the file is read as header.
    if (line == "---") {
      break;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string key(util::trim_ws(line.substr(0, colon)));
    const std::string_view value =
        strip_quotes(util::trim_ws(line.substr(colon + 1)));
    // A later duplicate key overwrites an earlier one. A line like ": x" stores the empty key.
    header[key] = std::string(value);
  }
  return header;
}

// A "name" that is present but empty is returned as the empty id.
std::string skill_id_of(const SkillFrontMatter &header, const fs::path &dir) {
  auto name = header.find("name");
  if (name != header.end()) {
    return name->second;
  }
  return path_text(dir.filename());
}

std::string enabled_key(std::string_view id) {
  return "skills.enabled." + std::string(id);
}

std::string config_key(std::string_view id) {
  return "skills.config." + std::string(id);
}

// Records without a string "name" compare as the empty string, so they sort first.
bool skill_name_less(const util::Json &a, const util::Json &b) {
  auto name = [](const util::Json &record) {
    auto it = record.find("name");
    return it != record.end() && it->is_string()
               ? lower_case(it->get<std::string>())
               : std::string();
  };
  // std::string compares bytes as unsigned char (char_traits<char>).
  return name(a) < name(b);
}

util::Result<std::vector<util::Json>> scan_skills(shell::App &app,
                                                  ombrel::DbPool &pool) {
  auto root = find_skills_root(skill_root_candidates(app));
  if (!root) {
    return util::err("SKILLs root not found");
  }
  // When the built-in folder cannot be resolved, no record is marked built-in.
  std::optional<fs::path> builtin;
  if (auto dir = builtin_skills_dir(app)) {
    builtin = canonical_or_none(*dir);
  }
  auto entries = list_dir(*root);
  if (!entries) {
    return std::move(entries).take_error();
  }
  std::vector<util::Json> records;
  // Any read or kv failure aborts the whole scan. find_skill_folder, by contrast, skips unreadable
  // entries.
  for (const auto &dir : *entries) {
    const fs::path skill_md = dir / "SKILL.md";
    if (!is_dir_following(dir) || !exists_following(skill_md)) {
      continue;
    }
    auto text = read_utf8_file(skill_md);
    if (!text) {
      return std::move(text).take_error();
    }
    const SkillFrontMatter header = parse_skill_front_matter(*text);
    const std::string id = skill_id_of(header, dir);

    bool built_in = false;
    if (builtin) {
      // Comparing the canonical path means a link in the root that points into the built-in folder
      // counts as built-in.
      if (auto canonical = canonical_or_none(skill_md)) {
        built_in = path_starts_with(*canonical, *builtin);
      }
    }
    auto flag = ombrel::kv_get(pool, enabled_key(id));
    if (!flag) {
      return std::move(flag).take_error();
    }
    auto official = header.find("official");
    auto description = header.find("description");
    auto name = header.find("name");

    util::Json record = util::Json::object();
    record["description"] =
        description != header.end() ? description->second : std::string();
    // No stored flag means enabled. A stored "0", as written by skills_set_enabled, disables the
    // skill.
    record["enabled"] = !*flag || enabled_value(**flag);
    record["id"] = id;
    record["isBuiltIn"] = built_in;
    // Only the exact texts "1" and "true" mark a skill official.
    record["isOfficial"] =
        official != header.end() &&
        (official->second == "1" || official->second == "true");
    record["name"] = name != header.end() ? name->second : id;
    record["prompt"] = std::move(*text);
    record["skillPath"] = path_text(*root / dir.filename() / "SKILL.md");
    record["updatedAt"] = modified_ms(skill_md);
    record["version"] = optional_header(header, "version");
    records.push_back(std::move(record));
  }
  // A stable sort keeps the listing order of records whose lower-cased names are equal.
  std::stable_sort(records.begin(), records.end(), skill_name_less);
  return records;
}

util::Json list_skills_reply(shell::App &app, ombrel::DbPool &pool) {
  auto records = scan_skills(app, pool);
  util::Json reply = util::Json::object();
  if (!records) {
    reply["error"] = records.error();
    reply["success"] = false;
    return reply;
  }
  reply["skills"] = std::move(*records);
  reply["success"] = true;
  return reply;
}

} // namespace skills
