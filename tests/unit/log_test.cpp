/*
 * Checks the file log: the bracketed date, time, target and level layout of each line for all five
 * levels, that lines reach the file as soon as written, and that capping keeps one file under
 * kMaxFileBytes whose descriptor is close-on-exec. Each test starts the log in a folder under a
 * temporary home with standard output off, reads what it needs, then shuts the file down and turns
 * standard output back on so the next test starts from the default.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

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
  // Lines come back without their newlines.
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

// The descriptor flags of this process's open descriptors of `file`.
std::vector<int> descriptor_flags(const fs::path &file) {
  std::vector<int> flags;
  // On Linux each entry of /proc/self/fd is a link from a descriptor number to the open file's
  // path.
  for (auto &e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload keeps links that cannot be read, such as one vanishing
    // mid-iteration, from throwing.
    if (fs::read_symlink(e.path(), ec) == file) {
      flags.push_back(
          ::fcntl(std::stoi(e.path().filename().string()), F_GETFD));
    }
  }
  return flags;
}

TEST(Log, LineLayoutAndEveryLevel) {
  testing_support::TempHome home;
  const fs::path dir = home.path() / "logs";
  ASSERT_TRUE(util::log::init(dir, "quorrin.log").ok());
  util::log::set_stdout_enabled(false);
  // The {} placeholder is filled in, so 4242 must appear in the line.
  util::log::info("app_lib", "MCP Bridge Server started on port {}", 4242);
  util::log::warn("app_lib::ombrel", "w");
  util::log::error("app_lib::tray", "e");
  util::log::debug("app_lib::deeplink", "d");
  util::log::write(util::log::Level::Trace, "t", "trace line");
  // Written through: readable before any flush or shutdown.
  const auto lines = lines_of(dir / "quorrin.log");
  util::log::shutdown_file();
  util::log::set_stdout_enabled(true);
  // Five lines means no level, not even debug or trace, is filtered out.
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
  // 600 lines of more than 200 bytes each write over 120,000 bytes in all.
  for (int i = 0; i < 600; ++i) {
    util::log::info("app_lib", "{} {}", i, filler);
  }
  // Also after the file started afresh: never inherited by programs we
  // start.
  const auto flags = descriptor_flags(fs::canonical(dir / "quorrin.log"));
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags[0] & FD_CLOEXEC);
  util::log::shutdown_file();
  util::log::set_stdout_enabled(true);
  std::size_t files = 0;
  for (auto &e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_LE(fs::file_size(e.path()), util::log::kMaxFileBytes);
  }
  // One file in the folder: nothing set aside when the file restarts is kept.
  EXPECT_EQ(files, 1u);
  const auto lines = lines_of(dir / "quorrin.log");
  ASSERT_FALSE(lines.empty());
  // The newest line, message 599, survives the restart.
  EXPECT_NE(lines.back().find("599 "), std::string::npos);
}

} // namespace
