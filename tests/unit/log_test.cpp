#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/test_app.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path &file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

TEST(Log, LineLayoutAndEveryLevel) {
  testing_support::TempHome home;
  const fs::path dir = home.path() / "logs";
  ASSERT_TRUE(util::log::init(dir, "quorrin.log").ok());
  util::log::set_stdout_enabled(false);
  util::log::info("app_lib", "MCP Bridge Server started on port {}", 4242);
  util::log::warn("app_lib::ombrel", "w");
  util::log::error("app_lib::tray", "e");
  util::log::debug("app_lib::deeplink", "d");
  util::log::write(util::log::Level::Trace, "t", "trace line");
  // Written through: readable before any flush or shutdown.
  const auto lines = lines_of(dir / "quorrin.log");
  util::log::shutdown_file();
  util::log::set_stdout_enabled(true);
  ASSERT_EQ(lines.size(), 5u);
  const std::regex layout(
      R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]]+\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] .*$)");
  for (auto &l : lines) {
    EXPECT_TRUE(std::regex_match(l, layout)) << l;
  }
  EXPECT_NE(
      lines[0].find("[app_lib][INFO] MCP Bridge Server started on port 4242"),
      std::string::npos);
  EXPECT_NE(lines[1].find("[app_lib::ombrel][WARN] w"), std::string::npos);
  EXPECT_NE(lines[4].find("[t][TRACE] trace line"), std::string::npos);
}

TEST(Log, FileStaysUnderTheCapWithOneFileKept) {
  testing_support::TempHome home;
  const fs::path dir = home.path() / "logs";
  ASSERT_TRUE(util::log::init(dir, "quorrin.log").ok());
  util::log::set_stdout_enabled(false);
  const std::string filler(200, 'x');
  for (int i = 0; i < 600; ++i) {
    util::log::info("app_lib", "{} {}", i, filler);
  }
  util::log::shutdown_file();
  util::log::set_stdout_enabled(true);
  std::size_t files = 0;
  for (auto &e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_LE(fs::file_size(e.path()), util::log::kMaxFileBytes);
  }
  EXPECT_EQ(files, 1u);
  const auto lines = lines_of(dir / "quorrin.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("599 "), std::string::npos);
}

} // namespace
