// Choosers, window commands, reveal and log export of quorrin-headless,
// driven from outside through its driver socket.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "support/headless_process.hpp"
#include "support/program_stand_ins.hpp"

namespace {

using testing_support::DriverClient;
using testing_support::HeadlessProcess;
using testing_support::ProgramStandIns;
using Json = nlohmann::json;

// Collects the entry names of a ZIP with libarchive, reading in blocks of 10240 bytes. An archive
// that cannot be opened gives an empty set, so the caller's count check fails rather than crashes.
// The handle is freed on both paths.
std::set<std::string> zip_names(const std::filesystem::path &archive) {
  std::set<std::string> names;
  struct archive *a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, archive.c_str(), 10240) == ARCHIVE_OK) {
    struct archive_entry *entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      names.insert(archive_entry_pathname(entry));
    }
  }
  archive_read_free(a);
  return names;
}

// Member order matters: temp_ is built before process_, so its path can be given to the process as
// TMPDIR.
class UtilityCommands : public ::testing::Test {
protected:
  UtilityCommands() {
    // The stand-ins' PATH reaches the child with the rest of our
    // environment.
    programs_.add("gdbus");
    programs_.add("xdg-open");
  }
  void SetUp() override { client_ = process_->connect(); }
  // The client goes before the process is stopped, so no connection outlives its peer.
  void TearDown() override {
    client_.reset();
    process_->stop();
  }

  Json window() {
    auto reply = client_->verb("windows");
    EXPECT_TRUE(reply.contains("ok")) << reply;
    // at(0) throws if no window is listed, which fails the test instead of reading past the end.
    return reply["ok"].at(0);
  }

  ProgramStandIns programs_;
  testing_support::ScratchDir temp_;
  std::unique_ptr<HeadlessProcess> process_ = std::make_unique<HeadlessProcess>(
      QUORRIN_HEADLESS_BIN, std::map<std::string, std::optional<std::string>>{
                                {"TMPDIR", temp_.path().string()}});
  std::unique_ptr<DriverClient> client_;
};

TEST_F(UtilityCommands, ChoosersAnswerWhatTheDriverSets) {
  EXPECT_TRUE(client_->verb("chooser", {{"answer", {"/tmp/b", "/tmp/a"}}})
                  .contains("ok"));
  // The paths come back in the order given, "/tmp/b" first, not sorted.
  EXPECT_EQ(client_->invoke("dialog_select_files")["ok"],
            (Json{{"canceled", false},
                  {"paths", {"/tmp/b", "/tmp/a"}},
                  {"success", true}}));
  // The answer is used once; then the chooser is cancelled.
  EXPECT_EQ(
      client_->invoke("dialog_select_files")["ok"],
      (Json{{"canceled", true}, {"paths", Json::array()}, {"success", true}}));
  EXPECT_TRUE(client_->verb("chooser", {{"answer", nullptr}}).contains("ok"));
  // A null answer cancels even a single-file chooser, whose reply carries no paths key.
  EXPECT_EQ(client_->invoke("dialog_select_file", {{"title", "t"}})["ok"],
            (Json{{"canceled", true}, {"success", true}}));
  EXPECT_TRUE(
      client_->verb("chooser", {{"answer", {"/tmp/dir"}}}).contains("ok"));
  // With the directory chooser the one answered path comes back under "path".
  EXPECT_EQ(
      client_->invoke("dialog_select_directory")["ok"],
      (Json{{"canceled", false}, {"path", "/tmp/dir"}, {"success", true}}));
}

TEST_F(UtilityCommands, WindowCommandsActOnTheOnlyWindow) {
  EXPECT_EQ(client_->invoke("window_toggle_maximize")["ok"],
            (Json{{"success", true}}));
  EXPECT_EQ(window()["maximized"], true);
  EXPECT_EQ(client_->invoke("window_is_maximized")["ok"], true);
  EXPECT_EQ(client_->invoke("window_toggle_maximize")["ok"],
            (Json{{"success", true}}));
  EXPECT_EQ(window()["maximized"], false);
  EXPECT_EQ(client_->invoke("window_minimize")["ok"],
            (Json{{"success", true}}));
  EXPECT_EQ(window()["minimized"], true);
  // Closing the last window hides the application and keeps the window.
  EXPECT_EQ(client_->invoke("window_close")["ok"], (Json{{"success", true}}));
  const Json kept = window();
  EXPECT_EQ(kept["visible"], false);
  EXPECT_EQ(client_->invoke("app_get_version")["ok"], "2.10.3");
}

TEST_F(UtilityCommands, RevealAndLogExport) {
  const std::filesystem::path item = temp_.path() / "some file.txt";
  std::ofstream(item) << "x";
  // The path is padded with a space and a newline and still found, so it is trimmed before use. In
  // the file URI sent to gdbus, the space is encoded as %20.
  EXPECT_EQ(client_->invoke("shell_show_item_in_folder",
                            {{"filePath", " " + item.string() + "\n"}})["ok"],
            (Json{{"success", true}}));
  auto shown = programs_.calls("gdbus");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].args.at(8),
            "['file://" + temp_.path().string() + "/some%20file.txt']");
  // Revealing an item goes through gdbus only and never falls back to xdg-open.
  EXPECT_TRUE(programs_.calls("xdg-open").empty());
  // A missing item, or a path cut short by a NUL, starts nothing.
  for (const std::string &path :
       {(temp_.path() / "gone.txt").string(),
        item.string() + std::string(1, '\0') + ".pdf"}) {
    EXPECT_EQ(client_->invoke("shell_show_item_in_folder",
                              {{"filePath", path}})["ok"]["success"],
              false);
    // Opening expects success for the missing file but failure for the NUL-cut path. That makes
    // one xdg-open call, counted below, while gdbus stays at its single call.
    EXPECT_EQ(client_->invoke("shell_open_path",
                              {{"filePath", path}})["ok"]["success"],
              path.find('\0') == std::string::npos);
  }
  EXPECT_EQ(programs_.calls("gdbus").size(), 1u);
  EXPECT_EQ(programs_.calls("xdg-open").size(), 1u);

  auto exported = client_->invoke("log_export_zip");
  ASSERT_TRUE(exported.contains("ok")) << exported;
  const Json &reply = exported["ok"];
  ASSERT_EQ(reply["success"], true) << reply;
  const std::filesystem::path archive = reply["path"].get<std::string>();
  // The archive is written to the process's TMPDIR, under a name starting "vantorel-logs-".
  EXPECT_EQ(archive.parent_path(), temp_.path());
  EXPECT_EQ(archive.filename().string().rfind("vantorel-logs-", 0), 0u);
  EXPECT_TRUE(zip_names(archive).count("quorrin.log")) << archive;
}

// With no route at all (a network namespace of its own holding only a
// loopback device that is down) the local address is the loopback one.
TEST(UtilityCommandsWithoutNetwork, LocalAddressFallsBackToLoopback) {
  // This probes whether a network namespace can be made here at all, and skips the test when it
  // cannot.
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  // unshare -n starts the program in a new network namespace whose only device is a loopback that
  // is down.
  HeadlessProcess process("/usr/bin/unshare", {}, {"-n", QUORRIN_HEADLESS_BIN});
  auto client = process.connect();
  EXPECT_EQ(client->invoke("im_get_local_ip")["ok"],
            (Json{{"ip", "127.0.0.1"}, {"success", true}}));
  client.reset();
  process.stop();
}

} // namespace
