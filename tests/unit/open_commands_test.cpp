// Opening and revealing paths, with stand-ins for the openers in PATH.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "compat_stubs/open_commands.hpp"
#include "support/headless_fixture.hpp"
#include "support/program_stand_ins.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramStandIns;
using testing_support::RecordedCall;
using testing_support::ScratchDir;
using util::Json;

// Replies are compared whole, so these exact objects fix their shape: success alone, or an error
// text with success false.
const Json kSuccess = {{"success", true}};
const Json kMissing = {{"error", "Missing filePath"}, {"success", false}};

// Keeps only each recorded call's argument list, in call order, so cases compare just what was
// passed.
std::vector<std::vector<std::string>> args_of(const ProgramStandIns &p,
                                              const std::string &name) {
  std::vector<std::vector<std::string>> out;
  for (const RecordedCall &call : p.calls(name)) {
    out.push_back(call.args);
  }
  return out;
}

// The single URI goes inside a quoted one-element list, followed by an empty string as the last
// argument.
std::vector<std::string> show_items_args(const std::string &uri) {
  return {"call",
          "--session",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + uri + "']",
          ""};
}

// Whitespace is trimmed, including U+3000 and U+00A0. A value that is blank after trimming, or not
// a string, gives Missing filePath and starts no opener. A relative value gains ./ so a leading
// dash cannot be read as an option.
TEST(ShellOpenPath, TrimsTheValueAndRefusesBlankOrNonText) {
  struct Case {
    Json file_path;
    Json reply;
    std::vector<std::vector<std::string>> opened;
  };
  const Case cases[] = {
      {" \n/tmp/some folder\t\n ", kSuccess, {{"/tmp/some folder"}}},
      {"\u3000/tmp/x.txt\u00a0", kSuccess, {{"/tmp/x.txt"}}},
      // A relative path that looks like an option stays a path.
      {"-rf", kSuccess, {{"./-rf"}}},
      {"   ", kMissing, {}},
      {"", kMissing, {}},
      {5, kMissing, {}},
      {nullptr, kMissing, {}},
      {Json::array({"/tmp"}), kMissing, {}},
  };
  for (const auto &c : cases) {
    ProgramStandIns programs(/*only=*/true);
    programs.add("xdg-open");
    auto reply = compat_stubs::shell_open_path(c.file_path);
    ASSERT_TRUE(reply) << c.file_path;
    EXPECT_EQ(*reply, c.reply) << c.file_path;
    EXPECT_EQ(args_of(programs, "xdg-open"), c.opened) << c.file_path;
  }
}

// gio open is used only when xdg-open is absent. A non-zero exit comes back inside a successful
// reply as an error with its status, and with neither program present the reply carries the
// no-such-file OS error.
TEST(ShellOpenPath, OpenersAndTheirFailures) {
  struct Case {
    const char *name;
    int xdg_open; // exit code; -1: not installed
    int gio;
    Json reply;
  };
  const Case cases[] = {
      {"xdg-open fails",
       2,
       0,
       {{"error", "open failed with status exit status: 2"},
        {"success", false}}},
      {"gio in place of xdg-open", -1, 0, kSuccess},
      {"gio fails",
       -1,
       4,
       {{"error", "open failed with status exit status: 4"},
        {"success", false}}},
      {"no opener",
       -1,
       -1,
       {{"error", "No such file or directory (os error 2)"},
        {"success", false}}},
  };
  for (const auto &c : cases) {
    ProgramStandIns programs(/*only=*/true);
    if (c.xdg_open >= 0) {
      programs.add("xdg-open", c.xdg_open);
    }
    if (c.gio >= 0) {
      programs.add("gio", c.gio);
    }
    auto reply = compat_stubs::shell_open_path("/tmp/a.txt");
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, c.reply) << c.name;
    if (c.xdg_open < 0 && c.gio >= 0) {
      EXPECT_EQ(args_of(programs, "gio"),
                (std::vector<std::vector<std::string>>{{"open", "/tmp/a.txt"}}))
          << c.name;
    }
  }
}

// The path is trimmed, made absolute and normalised, has a trailing slash dropped and is
// percent-encoded into a file URI for ShowItems. A dangling link still counts as an item. When
// gdbus exits non-zero or is absent, xdg-open opens the parent folder instead.
TEST(ShellShowItemInFolder, AsksTheFileManagerOrOpensTheFolder) {
  ScratchDir scratch;
  const fs::path root = scratch.path();
  const std::string root_uri = compat_stubs::file_uri(root.string());
  for (const char *file : {"a b/c'd.txt", "y/z.txt", "dir/x"}) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << "x";
  }
  fs::create_symlink("nowhere", root / "dangling");
  // The relative case builds on root as seen from the working directory, so it must resolve to the
  // same files.
  const fs::path relative = fs::relative(root, fs::current_path());
  struct Case {
    const char *name;
    std::string path;
    int gdbus; // -1: not installed
    std::string uri;
    std::vector<std::vector<std::string>> opened;
  };
  const Case cases[] = {
      {"shown",
       " " + (root / "a b/c'd.txt").string() + " ",
       0,
       root_uri + "/a%20b/c%27d.txt",
       {}},
      {"relative",
       (relative / "x/../y/z.txt").string(),
       0,
       root_uri + "/y/z.txt",
       {}},
      {"folder with a slash",
       (root / "dir/").string(),
       0,
       root_uri + "/dir",
       {}},
      {"a dangling link is an item",
       (root / "dangling").string(),
       0,
       root_uri + "/dangling",
       {}},
      {"no file manager",
       (root / "a b/c'd.txt").string(),
       1,
       root_uri + "/a%20b/c%27d.txt",
       {{(root / "a b").string()}}},
      {"no gdbus",
       (root / "a b/c'd.txt").string(),
       -1,
       "",
       {{(root / "a b").string()}}},
  };
  for (const auto &c : cases) {
    ProgramStandIns programs(/*only=*/true);
    programs.add("xdg-open");
    if (c.gdbus >= 0) {
      programs.add("gdbus", c.gdbus);
    }
    auto reply = compat_stubs::shell_show_item_in_folder(c.path);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, kSuccess) << c.name;
    if (c.gdbus >= 0) {
      EXPECT_EQ(args_of(programs, "gdbus"),
                (std::vector<std::vector<std::string>>{show_items_args(c.uri)}))
          << c.name;
    }
    EXPECT_EQ(args_of(programs, "xdg-open"), c.opened) << c.name;
  }
}

// When the xdg-open fallback also fails, its exit status becomes the reply's error.
TEST(ShellShowItemInFolder, AFailingFallbackIsReported) {
  ScratchDir scratch;
  std::ofstream(scratch.path() / "x") << "x";
  ProgramStandIns programs(/*only=*/true);
  programs.add("gdbus", 1);
  programs.add("xdg-open", 2);
  auto reply =
      compat_stubs::shell_show_item_in_folder((scratch.path() / "x").string());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"error", "open failed with status exit status: 2"},
                          {"success", false}}));
}

TEST(OpenCommands, MissingItemsAndNulBytesStartNothing) {
  ScratchDir scratch;
  std::ofstream(scratch.path() / "a.txt") << "x";
  // The NUL sits inside the std::string, so the full length including .pdf reaches the command.
  const std::string with_nul =
      (scratch.path() / "a.txt").string() + std::string(1, '\0') + ".pdf";
  const Json invalid = {{"error", "Invalid argument (os error 22)"},
                        {"success", false}};
  const Json missing = {{"error", "No such file or directory (os error 2)"},
                        {"success", false}};
  struct Case {
    const char *name;
    bool reveal;
    std::string path;
    Json reply;
  };
  const Case cases[] = {
      {"open with a NUL", false, with_nul, invalid},
      {"reveal with a NUL", true, with_nul, invalid},
      {"reveal of a missing item", true, (scratch.path() / "gone.txt").string(),
       missing},
      {"reveal inside a missing folder", true, "/nowhere/at/all", missing},
  };
  for (const auto &c : cases) {
    ProgramStandIns programs(/*only=*/true);
    programs.add("xdg-open");
    programs.add("gdbus");
    auto reply = c.reveal ? compat_stubs::shell_show_item_in_folder(c.path)
                          : compat_stubs::shell_open_path(c.path);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, c.reply) << c.name;
    EXPECT_TRUE(programs.calls("xdg-open").empty()) << c.name;
    EXPECT_TRUE(programs.calls("gdbus").empty()) << c.name;
  }
}

// Through the running app, an empty object is rejected during argument decoding, before either
// command runs. The error text names both the key and the command.
TEST(OpenCommands, AMissingKeyIsRejected) {
  testing_support::RunningApp running(2);
  for (const char *command : {"shell_open_path", "shell_show_item_in_folder"}) {
    auto answer = running.call(command, Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "invalid args `filePath` for command `" +
                                std::string(command) + "`: command " + command +
                                " missing required key filePath");
  }
}

} // namespace
