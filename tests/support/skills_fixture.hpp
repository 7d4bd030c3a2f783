// The pieces a skills test needs: a temporary HOME with the database, a
// resource folder of its own, no skills-root variables, TMPDIR inside the
// temporary HOME, and helpers that write skill folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ombrel/db.hpp"
#include "skills/skill_archive.hpp"
#include "skills/skill_sources.hpp"
#include "skills/skills_root.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"

namespace testing_support {

namespace fs = std::filesystem;

inline void write_text(const fs::path &file, const std::string &text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A "SKILL.md" with a header naming the skill (or none when name is empty).
inline void write_skill(const fs::path &dir, const std::string &name = "",
                        const std::string &description = "") {
  std::string text;
  if (!name.empty()) {
    text = "---\nname: " + name + "\n";
    if (!description.empty()) {
      text += "description: " + description + "\n";
    }
    text += "---\n";
  }
  write_text(dir / "SKILL.md", text + "# body\n");
}

class SkillsTest : public ::testing::Test {
protected:
  void SetUp() override {
    env_.unset("VANTOREL_SKILLS_ROOT");
    env_.unset("SKILLS_ROOT");
    env_.clear_proxies();
    fs::create_directories(home_.path() / "tmp");
    env_.set("TMPDIR", (home_.path() / "tmp").string());
    skills::set_resource_dir_override(home_.path() / "resources");
    auto pool = ombrel::init_db(app_.paths());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }
  void TearDown() override {
    skills::set_resource_dir_override(std::nullopt);
    skills::set_code_host_origins("", "");
    skills::set_download_limits({});
  }

  fs::path data_dir() const {
    return home_.path() / ".local/share/io.quorrin.test";
  }
  fs::path user_skills() const { return data_dir() / "SKILLs"; }
  fs::path builtin_skills() const {
    return home_.path() / "resources" / "SKILLs";
  }
  fs::path tmp() const { return home_.path() / "tmp"; }

  ScopedEnv env_;
  TempHome home_;
  TestApp app_{2};
  std::shared_ptr<ombrel::DbPool> pool_;
};

} // namespace testing_support
