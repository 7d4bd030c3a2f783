// Opening and revealing paths, with stand-ins for the openers in PATH.
#include <gtest/gtest.h>

#include <unistd.h>

#include "compat_stubs/open_commands.hpp"
#include "support/headless_fixture.hpp"
#include "support/program_stand_ins.hpp"

namespace {

using testing_support::ProgramStandIns;
using testing_support::RecordedCall;
using util::Json;

const Json kSuccess = {{"success", true}};
const Json kMissing = {{"error", "Missing filePath"}, {"success", false}};

std::vector<std::vector<std::string>> args_of(const ProgramStandIns &p,
                                              const std::string &name) {
  std::vector<std::vector<std::string>> out;
  for (const RecordedCall &call : p.calls(name)) {
    out.push_back(call.args);
  }
  return out;
}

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

TEST(ShellShowItemInFolder, AsksTheFileManagerOrOpensTheFolder) {
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  struct Case {
    const char *name;
    const char *path;
    int gdbus; // -1: not installed
    std::string uri;
    std::vector<std::vector<std::string>> opened;
  };
  const Case cases[] = {
      {"shown", " /tmp/a b/c'd.txt ", 0, "file:///tmp/a%20b/c%27d.txt", {}},
      {"relative",
       "x/../y/z.txt",
       0,
       compat_stubs::file_uri(cwd) + "/y/z.txt",
       {}},
      {"folder with a slash", "/tmp/dir/", 0, "file:///tmp/dir", {}},
      {"no file manager",
       "/tmp/a b/c.txt",
       1,
       "file:///tmp/a%20b/c.txt",
       {{"/tmp/a b"}}},
      {"no gdbus", "/tmp/a b/c.txt", -1, "", {{"/tmp/a b"}}},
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

TEST(ShellShowItemInFolder, AFailingFallbackIsReported) {
  ProgramStandIns programs(/*only=*/true);
  programs.add("gdbus", 1);
  programs.add("xdg-open", 2);
  auto reply = compat_stubs::shell_show_item_in_folder("/nowhere/x");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"error", "open failed with status exit status: 2"},
                          {"success", false}}));
}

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
