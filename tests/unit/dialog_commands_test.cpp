// The choosers, inline files and data URLs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "compat_stubs/dialog_commands.hpp"
#include "support/headless_fixture.hpp"
#include "support/program_stand_ins.hpp"
#include "support/sync.hpp"
#include "support/test_app.hpp"
#include "util/reclaimer.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Answer;
using testing_support::RunningApp;
using testing_support::ScratchDir;
using util::Json;
using Paths = std::optional<std::vector<std::string>>;

std::string read_file(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- choosers
// ------------------------------------------------------------------

TEST(Choosers, RepliesForAChoiceAndForCancel) {
  RunningApp running(2);
  // Each case pairs a command and its arguments with the paths the chooser will hand back, where
  // nullopt stands for a canceled chooser, and with the exact reply expected.
  struct Case {
    const char *command;
    Json args;
    Paths answer;
    Json reply;
  };
  // A numeric defaultPath passes without error, unlike the numeric title rejected below. A
  // canceled select_files still carries an empty paths array. A chosen path with a byte that is
  // not valid UTF-8 comes back with that byte replaced.
  const Case cases[] = {
      {"dialog_select_directory",
       Json::object(),
       std::nullopt,
       {{"canceled", true}, {"success", true}}},
      {"dialog_select_directory",
       {{"title", "ignored"}, {"defaultPath", 3}},
       Paths({"/tmp/d"}),
       {{"canceled", false}, {"path", "/tmp/d"}, {"success", true}}},
      {"dialog_select_file",
       {{"title", nullptr}},
       std::nullopt,
       {{"canceled", true}, {"success", true}}},
      {"dialog_select_file",
       {{"defaultPath", ""}},
       Paths({"/tmp/a \xff.txt"}),
       {{"canceled", false},
        {"path", "/tmp/a \xef\xbf\xbd.txt"},
        {"success", true}}},
      {"dialog_select_files",
       Json::object(),
       std::nullopt,
       {{"canceled", true}, {"paths", Json::array()}, {"success", true}}},
      {"dialog_select_files",
       {{"title", "Pick"}},
       Paths({"/b", "/a"}),
       {{"canceled", false},
        {"paths", Json::array({"/b", "/a"})},
        {"success", true}}},
  };
  for (const auto &c : cases) {
    // The answer is queued on the main thread before each call, so the chooser the command opens
    // takes that prepared answer; the completion callback is ignored.
    running.on_main([&] { running.app().verb_chooser(c.answer, [](auto) {}); });
    Answer answer = running.call(c.command, c.args);
    EXPECT_TRUE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.value, c.reply) << c.command << " " << c.args;
  }
  // An answer replaced before a chooser took it goes with its paths to the
  // reclaimer, not on the main thread.
  util::Reclaimer &reclaimer = util::Reclaimer::process();
  // The counter is read now so that the poll below reacts only to frees caused by this step.
  const std::uint64_t freed = reclaimer.freed();
  // Two answers are queued back to back. The second replaces the first, so "/unused" is freed
  // while "/taken" waits for the next chooser.
  running.on_main([&] {
    running.app().verb_chooser(Paths({"/unused"}), [](auto) {});
    running.app().verb_chooser(Paths({"/taken"}), [](auto) {});
  });
  // The free happens asynchronously, so the counter is polled until it grows rather than read
  // once.
  EXPECT_TRUE(
      testing_support::poll_until([&] { return reclaimer.freed() > freed; }));
  // The surviving answer is what the next chooser returns.
  EXPECT_EQ(running.call("dialog_select_file", Json::object()).value,
            (Json{{"canceled", false}, {"path", "/taken"}, {"success", true}}));
  // Optional texts must be texts when present.
  Answer wrong = running.call("dialog_select_file", {{"title", 1}});
  EXPECT_FALSE(wrong.ok);
  // The rejection text names the key, the command, the offending value and the expected type.
  EXPECT_EQ(wrong.value, "invalid args `title` for command "
                         "`dialog_select_file`: invalid type: integer `1`, "
                         "expected a string");
}

// Records the options of every chooser and where it ran; the main thread
// is a thread of its own.
class ChooserApp : public testing_support::TestApp {
public:
  ChooserApp() : TestApp(1) {}
  // Joins the last main thread so that no joinable std::thread is destroyed, which would call
  // std::terminate.
  ~ChooserApp() override {
    if (main_.joinable()) {
      main_.join();
    }
  }
  // Compares against the id recorded by the latest main thread. Before any run_on_main, the id is
  // default-constructed and matches no running thread.
  bool on_main_thread() const override {
    return std::this_thread::get_id() == main_id_;
  }
  // Each task gets a fresh thread that becomes the main thread. The previous one is joined first,
  // so only one exists at a time and tasks run in order. main_id_ is set inside the new thread
  // before the task runs.
  void run_on_main(std::function<void()> task) override {
    if (main_.joinable()) {
      main_.join();
    }
    main_ = std::thread([this, task = std::move(task)] {
      main_id_ = std::this_thread::get_id();
      task();
    });
  }
  // Records the options and whether the call ran on the main thread, and always returns one path,
  // so every chooser call succeeds.
  std::optional<std::vector<std::string>>
  choose_files(const shell::FileChooserOptions &options) override {
    seen.push_back(options);
    ran_on_main.push_back(on_main_thread());
    return std::vector<std::string>{"/chosen"};
  }

  // seen and ran_on_main grow together, one entry per chooser call, and are public for the test to
  // inspect.
  std::vector<shell::FileChooserOptions> seen;
  std::vector<bool> ran_on_main;

private:
  std::thread main_;
  std::thread::id main_id_;
};

TEST(Choosers, SettingsAndTheMainThread) {
  using Kind = shell::FileChooserOptions::Kind;
  ChooserApp app;
  // These calls come from the test thread, not from a ChooserApp main thread, so each chooser has
  // to be handed over through run_on_main.
  ASSERT_TRUE(compat_stubs::dialog_select_directory(app));
  // The empty start folder "" arrives as nullopt, while the title passes through unchanged.
  ASSERT_TRUE(compat_stubs::dialog_select_file(app, "Pick one", ""));
  ASSERT_TRUE(compat_stubs::dialog_select_files(app, std::nullopt, "/tmp/x"));
  ASSERT_EQ(app.seen.size(), 3u);
  // The kind follows the command: Folder, File, then Files.
  EXPECT_EQ(app.seen[0].kind, Kind::Folder);
  EXPECT_EQ(app.seen[0].title, std::nullopt);
  EXPECT_EQ(app.seen[0].start_folder, std::nullopt);
  EXPECT_EQ(app.seen[1].kind, Kind::File);
  EXPECT_EQ(app.seen[1].title, "Pick one");
  EXPECT_EQ(app.seen[1].start_folder, std::nullopt);
  EXPECT_EQ(app.seen[2].kind, Kind::Files);
  EXPECT_EQ(app.seen[2].title, std::nullopt);
  EXPECT_EQ(app.seen[2].start_folder, "/tmp/x");
  // Called from another thread, each chooser was handed to the main one.
  EXPECT_EQ(app.ran_on_main, (std::vector<bool>{true, true, true}));
}

// --- inline files ------------------------------------------------------------

class InlineFiles : public ::testing::Test {
protected:
  // Gives the inline folder used when no cwd is given, under the temporary home's .local/share.
  fs::path data_inline() const {
    return home_.path() / ".local" / "share" / "io.quorrin.test" /
           ".vantorel-inline";
  }
  // Calls the command directly and unwraps its reply. A missing reply fails the test and yields a
  // null Json, so the comparisons that follow fail instead of dereferencing nothing.
  util::Json save(const std::optional<std::string> &name,
                  const std::string &content,
                  const std::optional<std::string> &cwd = std::nullopt) {
    auto reply =
        compat_stubs::dialog_save_inline_file(app_, name, content, cwd);
    EXPECT_TRUE(reply);
    return reply ? *reply : Json();
  }
  // The reply expected when a save lands at file.
  static Json saved(const fs::path &file) {
    return {{"canceled", false}, {"path", file.string()}, {"success", true}};
  }

  // Declared before app_, so it is constructed first and destroyed last.
  testing_support::TempHome home_;
  testing_support::TestApp app_{1};
};

TEST_F(InlineFiles, NamesAndBaseFolders) {
  ScratchDir cwd;
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> cwd;
    // The expected path under the chosen base's inline folder.
    fs::path file; // relative to the inline folder of the base
    bool in_cwd;
  };
  // Names and cwd are trimmed of surrounding whitespace. A blank name, or one whose last '/'
  // component is empty or "..", falls back to attachment.bin. A blank cwd falls back to the data
  // folder. A backslash is kept, since only '/' splits components.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "attachment.bin", false},
      {"   ", std::nullopt, "attachment.bin", false},
      {"  report final.pdf \n", std::nullopt, "report final.pdf", false},
      {"a.txt", "  ", "a.txt", false},
      {"a.txt", " " + cwd.path().string() + "\t", "a.txt", true},
      // Only the last component of a name with folders in it is kept.
      {"../../escape.txt", std::nullopt, "escape.txt", false},
      {"/etc/passwd", cwd.path().string(), "passwd", true},
      {"sub/dir/x.png", std::nullopt, "x.png", false},
      {"..", std::nullopt, "attachment.bin", false},
      {"dir/", std::nullopt, "attachment.bin", false},
      {"a\\b.txt", std::nullopt, "a\\b.txt", false},
  };
  for (const auto &c : cases) {
    // in_cwd picks the cwd's own inline folder; otherwise the data folder under the home is
    // expected.
    const fs::path folder =
        c.in_cwd ? cwd.path() / ".vantorel-inline" : data_inline();
    // Every case saves the same content, which read_file must give back as "hi".
    EXPECT_EQ(save(c.name, "aGk=", c.cwd), saved(folder / c.file))
        << c.name.value_or("(none)");
    EXPECT_EQ(read_file(folder / c.file), "hi") << c.name.value_or("(none)");
  }
  // Nothing was written beside the inline folders.
  EXPECT_FALSE(fs::exists(home_.path() / ".local" / "share" / "escape.txt"));
  EXPECT_FALSE(fs::exists(home_.path() / ".local" / "escape.txt"));
  // rfind with position 0 matches only at the start, so npos means the name does not begin with a
  // dot. This shows that no dot-named temporary file remained after the writes.
  for (const auto &entry : fs::directory_iterator(data_inline())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos)
        << "left behind: " << entry.path();
  }
}

TEST_F(InlineFiles, ContentErrors) {
  struct Case {
    std::string content;
    const char *error;
  };
  // Decoding is strict: whitespace anywhere is refused with its byte value and offset, missing
  // padding and a bad length are refused, and so is a final symbol the decoder rejects. Empty
  // content counts as missing.
  const Case cases[] = {
      {"", "Missing contentBase64"},
      {"aGk=\n", "Invalid symbol 10, offset 4."},
      {"aG\nk=", "Invalid symbol 10, offset 2."},
      {" aGk=", "Invalid symbol 32, offset 0."},
      {"aGk", "Invalid padding"},
      {"a", "Invalid input length: 1"},
      {"aGl=", "Invalid last symbol 108, offset 2."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(save("x.bin", c.content),
              (Json{{"error", c.error}, {"success", false}}))
        << c.content;
  }
  // No failed decode leaves a file behind.
  EXPECT_FALSE(fs::exists(data_inline() / "x.bin"));
}

TEST_F(InlineFiles, TheSameNameTwiceKeepsTheSecondContent) {
  const Json first = save("note.txt", "Zmlyc3QgY29udGVudA==");
  const Json second = save("note.txt", "c2Vjb25k");
  EXPECT_EQ(first, saved(data_inline() / "note.txt"));
  // The second save answers with the same path as the first.
  EXPECT_EQ(second, first);
  EXPECT_EQ(read_file(data_inline() / "note.txt"), "second");
  // Exactly one entry remains, so the overwrite left no extra file.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_inline()),
                          fs::directory_iterator()),
            1);
}

TEST_F(InlineFiles, ASymbolicLinkInTheFolderIsReplacedNotFollowed) {
  ScratchDir outside;
  const fs::path target = outside.path() / "target.txt";
  std::ofstream(target) << "keep";
  fs::create_directories(data_inline());
  // The link sits inside the inline folder and points at a file outside it.
  fs::create_symlink(target, data_inline() / "link.txt");
  EXPECT_EQ(save("link.txt", "aGk="), saved(data_inline() / "link.txt"));
  // The save replaced the link itself, leaving the target's content untouched.
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(fs::is_symlink(data_inline() / "link.txt"));
  EXPECT_EQ(read_file(data_inline() / "link.txt"), "hi");
}

TEST_F(InlineFiles, ALinkedInlineFolderIsNotWrittenThrough) {
  ScratchDir cwd;
  ScratchDir elsewhere;
  // Here the inline folder itself is a symbolic link to another folder.
  fs::create_directory_symlink(elsewhere.path(),
                               cwd.path() / ".vantorel-inline");
  // The refusal carries the system's symbolic-link-loop error text.
  EXPECT_EQ(save("a.txt", "aGk=", cwd.path().string()),
            (Json{{"error", "Too many levels of symbolic links (os error 40)"},
                  {"success", false}}));
  // Nothing reached the link's target, and the link remains in place.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(fs::is_symlink(cwd.path() / ".vantorel-inline"));
}

TEST_F(InlineFiles, FolderAndWriteFailuresAreTheSystemsDescription) {
  ScratchDir cwd;
  // The inline folder's place is taken by a file.
  std::ofstream(cwd.path() / ".vantorel-inline") << "x";
  Json reply = save("a.txt", "aGk=", cwd.path().string());
  EXPECT_EQ(reply["success"], false);
  // Only the marker of a system error is required, not its exact wording.
  EXPECT_NE(reply["error"].get<std::string>().find("(os error"),
            std::string::npos)
      << reply;
  // A folder of that name cannot be replaced by the file.
  fs::create_directories(data_inline() / "busy" / "inside");
  // "busy" names an existing directory that is not empty.
  reply = save("busy", "aGk=");
  EXPECT_EQ(reply["success"], false);
  EXPECT_NE(reply["error"].get<std::string>().find("(os error"),
            std::string::npos)
      << reply;
  // The directory and its content survive the failed save.
  EXPECT_TRUE(fs::is_directory(data_inline() / "busy" / "inside"));
}

TEST_F(InlineFiles, TheCallChecksItsArguments) {
  RunningApp running(2);
  // Going through dispatch, a missing required key is reported with the command's name both in the
  // prefix and in the inner text.
  Answer missing = running.call("dialog_save_inline_file", {{"filename", "a"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `contentBase64` for command "
            "`dialog_save_inline_file`: command dialog_save_inline_file "
            "missing required key contentBase64");
  // Null filename and null cwd count as absent, so the default name lands in the data folder.
  Answer saved_ok = running.call(
      "dialog_save_inline_file",
      {{"filename", nullptr}, {"contentBase64", "aGk="}, {"cwd", nullptr}});
  EXPECT_TRUE(saved_ok.ok);
  EXPECT_EQ(saved_ok.value, saved(data_inline() / "attachment.bin"));
}

// --- data URLs ---------------------------------------------------------------

TEST(DataUrl, TypeFromTheExtensionAndTheBytesInBase64) {
  ScratchDir dir;
  struct Case {
    const char *name;
    std::string content;
    const char *url;
  };
  // The extension is matched without regard to case, as PHOTO.PNG gives image/png. An empty file
  // gives an empty payload. No extension, a name that is only a leading-dot part, or an unknown
  // extension all give application/octet-stream.
  const Case cases[] = {
      {"PHOTO.PNG", "\x89PNG", "data:image/png;base64,iVBORw=="},
      {"notes.md", "# hi", "data:text/markdown;base64,IyBoaQ=="},
      {"empty.txt", "", "data:text/plain;base64,"},
      {"no_extension", "ab", "data:application/octet-stream;base64,YWI="},
      {".profile", "ab", "data:application/octet-stream;base64,YWI="},
      {"odd.qqqq", "ab", "data:application/octet-stream;base64,YWI="},
  };
  for (const auto &c : cases) {
    // Binary mode writes the bytes exactly as given.
    std::ofstream(dir.path() / c.name, std::ios::binary) << c.content;
    auto reply = compat_stubs::dialog_read_file_as_data_url(
        (dir.path() / c.name).string());
    // ASSERT rather than EXPECT, because the reply is dereferenced next.
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, (Json{{"dataUrl", c.url}, {"success", true}})) << c.name;
  }
}

TEST(DataUrl, ReadFailuresResolveWithTheSystemsDescription) {
  ScratchDir dir;
  // Neither a FIFO without a writer nor an endless device may hold the
  // call up; a file above the bound is refused before it is read.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.txt").c_str(), 0600), 0);
  // The link to the FIFO is followed for the type check and still refused.
  fs::create_symlink(dir.path() / "pipe.txt", dir.path() / "to-pipe.txt");
  std::ofstream(dir.path() / "huge.bin").close();
  // The file is sized one byte over kDataUrlMaxBytes without writing any content, so only the size
  // check can reject it.
  fs::resize_file(dir.path() / "huge.bin", compat_stubs::kDataUrlMaxBytes + 1);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/zero", "Not a regular file"},
      {(dir.path() / "pipe.txt").string(), "Not a regular file"},
      {(dir.path() / "to-pipe.txt").string(), "Not a regular file"},
      {(dir.path() / "huge.bin").string(),
       "File too large: more than 67108864 bytes"},
      {(dir.path() / "missing.png").string(),
       "No such file or directory (os error 2)"},
      {dir.path().string(), "Is a directory (os error 21)"},
      // The path is used as sent, not trimmed.
      {" " + (dir.path() / "x.txt").string(),
       "No such file or directory (os error 2)"},
  };
  // x.txt exists, so the leading-space case fails only because the path is not trimmed.
  std::ofstream(dir.path() / "x.txt") << "x";
  for (const auto &c : cases) {
    auto reply = compat_stubs::dialog_read_file_as_data_url(c.path);
    // Failures still produce a reply, a value with success false, rather than no reply.
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(*reply, (Json{{"error", c.error}, {"success", false}})) << c.path;
  }
}

} // namespace
