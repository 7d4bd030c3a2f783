// The log folder's path, opening it and exporting it as a ZIP archive.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "compat_stubs/log_commands.hpp"
#include "support/program_stand_ins.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::ProgramStandIns;
using testing_support::ScratchDir;
using util::Json;

// The entry names of a ZIP archive and the content of regular entries.
std::map<std::string, std::string> zip_entries(const fs::path &archive) {
  // Reads with ZIP support only, in blocks of 10240 bytes.
  std::map<std::string, std::string> out;
  struct archive *a = archive_read_new();
  archive_read_support_format_zip(a);
  // An unreadable archive is a non-fatal failure that returns an empty map, so the caller's
  // comparisons fail as well.
  if (archive_read_open_filename(a, archive.c_str(), 10240) != ARCHIVE_OK) {
    archive_read_free(a);
    ADD_FAILURE() << "cannot read " << archive;
    return out;
  }
  struct archive_entry *entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string content;
    char buffer[4096];
    la_ssize_t n = 0;
    // archive_read_data returns 0 at the end of an entry and a negative value on error; both end
    // the loop, and an entry without data maps to an empty string.
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    }
    // Keyed by the path inside the archive; a later entry of the same name overwrites the earlier.
    out[archive_entry_pathname(entry)] = content;
  }
  archive_read_free(a);
  return out;
}

class LogCommands : public ::testing::Test {
protected:
  // The clock override set by tests is global; an empty function puts back the real clock for the
  // next test.
  void TearDown() override { util::set_test_clock({}); }

  fs::path log_dir() const {
    return home_.path() / ".local" / "share" / "io.quorrin.test" / "logs";
  }
  void write(const fs::path &file, const std::string &content) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // any command runs.
    std::ofstream(file) << content;
  }

  testing_support::TempHome home_;
  ScratchDir temp_;
  // Members start in declaration order, so temp_ exists before its path is read here; TMPDIR sends
  // the export's archive to this scratch folder.
  EnvOverride tmpdir_{"TMPDIR", temp_.path().string()};
  testing_support::TestApp app_{1};
};

TEST_F(LogCommands, PathOfTheLogFolderWhetherOrNotItExists) {
  auto reply = compat_stubs::log_get_path(app_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"path", log_dir().string()}, {"success", true}}));
  // Asking for the path creates nothing.
  EXPECT_FALSE(fs::exists(log_dir()));
}

TEST_F(LogCommands, OpenFolderPassesThePathAlone) {
  ProgramStandIns programs(/*only=*/true);
  programs.add("xdg-open");
  auto reply = compat_stubs::log_open_folder(app_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"success", true}}));
  auto calls = programs.calls("xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  // The opener gets exactly the folder path as its only argument.
  EXPECT_EQ(calls[0].args, std::vector<std::string>{log_dir().string()});
}

TEST_F(LogCommands, ExportOfAMissingFolderStartsNothing) {
  ProgramStandIns programs;
  programs.add("zip");
  auto reply = compat_stubs::log_export_zip(app_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"error", "Log directory does not exist"},
                          {"success", false}}));
  // The missing folder is caught before zip is started.
  EXPECT_TRUE(programs.calls("zip").empty());
}

TEST_F(LogCommands, ExportPacksTheWholeFolderUnderRelativePaths) {
  write(log_dir() / "quorrin.log", "line one\n");
  write(log_dir() / "old" / "quorrin.1.log", "older\n");
  // The clock is in milliseconds and the archive name carries it whole.
  int64_t now = 1700000000123;
  util::set_test_clock([&] { return now; });

  auto reply = compat_stubs::log_export_zip(app_);
  ASSERT_TRUE(reply);
  const fs::path archive = temp_.path() / "vantorel-logs-1700000000123.zip";
  EXPECT_EQ(*reply, (Json{{"canceled", false},
                          {"missingEntries", Json::array()},
                          {"path", archive.string()},
                          {"success", true}}));
  auto entries = zip_entries(archive);
  EXPECT_EQ(entries["quorrin.log"], "line one\n");
  EXPECT_EQ(entries["old/quorrin.1.log"], "older\n");
  // Paths are relative to the log folder, neither rooted nor climbing out of it.
  for (const auto &[name, content] : entries) {
    EXPECT_NE(name.front(), '/') << name;
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
  }

  // A later export makes an archive of its own; the first stays.
  now += 1;
  // With the clock one later the name differs, ending in ...124.
  auto again = compat_stubs::log_export_zip(app_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["path"],
            (temp_.path() / "vantorel-logs-1700000000124.zip").string());
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(LogCommands, ExportNeverWritesThroughWhatIsAtItsName) {
  write(log_dir() / "quorrin.log", "logs\n");
  util::set_test_clock([] { return int64_t{42}; });
  // A link to another archive and a ZIP planted at the names it would take.
  const fs::path victim = home_.path() / "victim.zip";
  write(victim, "someone else's archive");
  // A link at the base name leads elsewhere; the export must not write through it.
  fs::create_symlink(victim, temp_.path() / "vantorel-logs-42.zip");
  write(temp_.path() / "vantorel-logs-42-1.zip", "planted");

  auto reply = compat_stubs::log_export_zip(app_);
  ASSERT_TRUE(reply);
  // The base name and the -1 suffix are taken, so the export settles on -2, leaving both files as
  // they were.
  const fs::path archive = temp_.path() / "vantorel-logs-42-2.zip";
  EXPECT_EQ((*reply)["path"], archive.string()) << *reply;
  EXPECT_EQ(zip_entries(archive),
            (std::map<std::string, std::string>{{"quorrin.log", "logs\n"}}));
  // Only the owner may read and write the archive.
  EXPECT_EQ(fs::status(archive).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream victim_in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim_in), {}),
            "someone else's archive");
  std::ifstream planted_in(temp_.path() / "vantorel-logs-42-1.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted_in), {}),
            "planted");
}

TEST_F(LogCommands, ExportFailures) {
  write(log_dir() / "quorrin.log", "x");
  util::set_test_clock([] { return int64_t{42}; });
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));

  // zip runs inside the log folder and writes to its standard output; a
  // relative TMPDIR still names a folder beside our own working folder. The
  // archive of a failed run is removed.
  {
    ProgramStandIns programs;
    // zip is made to exit with status 12, which the reply quotes in its error text.
    programs.add("zip", 12);
    const fs::path relative_tmp = fs::path(cwd) / "rel-tmp";
    fs::create_directory(relative_tmp);
    // The relative TMPDIR resolves against the test's working folder, not the log folder zip runs
    // in; that folder must be empty afterwards because the failed run's archive is removed.
    EnvOverride relative("TMPDIR", "rel-tmp");
    auto reply = compat_stubs::log_export_zip(app_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              (Json{{"error", "zip command failed with status exit status: 12"},
                    {"success", false}}));
    auto calls = programs.calls("zip");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cwd, log_dir().string());
    // -r recurses, "-" sends the archive to standard output and "." is the log folder, so entry
    // names come out relative.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-r", "-", "."}));
    EXPECT_TRUE(fs::is_empty(relative_tmp));
    fs::remove_all(relative_tmp);
  }
  {
    // No zip is added here, so starting it fails with error 2, no such file.
    ProgramStandIns programs(/*only=*/true);
    auto reply = compat_stubs::log_export_zip(app_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"error", "No such file or directory (os error 2)"},
                            {"success", false}}));
  }
  // Something that is not a folder passes the existence check; zip then
  // cannot be started inside it.
  fs::remove_all(log_dir());
  // A plain file at the folder's path passes the existence check, but starting zip inside it fails
  // with error 20 and zip is never called.
  write(log_dir(), "a plain file");
  {
    ProgramStandIns programs;
    programs.add("zip");
    auto reply = compat_stubs::log_export_zip(app_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"error", "Not a directory (os error 20)"},
                            {"success", false}}));
    EXPECT_TRUE(programs.calls("zip").empty());
  }
}

} // namespace
