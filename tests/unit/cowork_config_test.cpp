// The co-worker configuration, the working folder and the bootstrap files.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "compat_stubs/cowork_bootstrap.hpp"
#include "cowork_config.hpp"
#include "ombrel/db.hpp"
#include "support/sanitizer.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

// SetUp initialises the database under the test app's paths and aborts the test if that fails.
// Helpers read and write the raw cowork.config value and call the commands, unwrapping their
// results.
class CoworkConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto pool = ombrel::init_db(app_.paths());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }

  // The default working folder is cowork-workspace inside the app data dir.
  fs::path data_dir() { return *app_.paths().app_data_dir(); }
  fs::path default_folder() { return data_dir() / "cowork-workspace"; }

  // Writes raw text under cowork.config, so a test can store malformed or non-object documents
  // directly.
  void store(const std::string &text) {
    ASSERT_TRUE(ombrel::kv_set(*pool_, "cowork.config", text));
  }
  // The raw stored text, or nullopt when the key is absent.
  std::optional<std::string> stored() {
    auto r = ombrel::kv_get(*pool_, "cowork.config");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  Json get_config() {
    auto r = quorrin::cowork_get_config(app_, pool_);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("success"), true);
    return r->at("config");
  }
  // The fill-in value for every key. The working folder default depends on the app data dir, so it
  // is built on each call.
  Json defaults() {
    return Json{{"workingDirectory", default_folder().string()},
                {"systemPrompt", ""},
                {"executionMode", "local"},
                {"agentEngine", "ombrel"},
                {"memoryEnabled", true},
                {"memoryImplicitUpdateEnabled", true},
                {"memoryLlmJudgeEnabled", false},
                {"memoryGuardLevel", "standard"},
                {"memoryUserMemoriesMaxItems", 200},
                {"skipMissedJobs", true},
                {"ombrelSessionPolicy", {{"keepAlive", "30d"}}}};
  }
  // The bootstrap commands report their own failures inside the JSON reply, so the Result itself
  // is expected to succeed even when success is false.
  Json read(const std::string &name) {
    auto r = compat_stubs::cowork_read_bootstrap_file(app_, name, pool_);
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
  Json write(const std::string &name, const std::string &content) {
    auto r =
        compat_stubs::cowork_write_bootstrap_file(app_, name, content, pool_);
    EXPECT_TRUE(r) << r.error();
    return *r;
  }

  testing_support::TempHome home_;
  testing_support::TestApp app_;
  std::shared_ptr<ombrel::DbPool> pool_;
};

const Json kSuccess = {{"success", true}};
const Json kInvalidFilename = {{"error", "Invalid filename"},
                               {"success", false}};

// Stored keys win over defaults even when they are null, empty or the wrong type, and unknown keys
// are kept. A document that is not an object replaces the whole answer, and text that does not
// parse gives the plain defaults.
TEST_F(CoworkConfigTest, DefaultsFillWhatTheStoredDocumentLacks) {
  struct Case {
    const char *what;
    std::optional<std::string> stored;
    // Applied to the defaults; a value replaces the whole answer.
    std::function<void(Json &)> expect;
  };
  const std::string custom = (home_.path() / "ws").string();
  // workingDirectory is the one key checked: a blank or non-string value falls back to the default
  // folder, while a non-blank one is returned with its surrounding spaces intact.
  const Case cases[] = {
      {"nothing stored", std::nullopt, [](Json &) {}},
      {"not JSON", "{nope", [](Json &) {}},
      {"empty object", "{}", [](Json &) {}},
      {"partial object",
       R"({"memoryEnabled":null,"ombrelSessionPolicy":{},"systemPrompt":5,)"
       R"("executionMode":"","extra":[1]})",
       [](Json &d) {
         d["memoryEnabled"] = nullptr;
         d["ombrelSessionPolicy"] = Json::object();
         d["systemPrompt"] = 5;
         d["executionMode"] = "";
         d["extra"] = Json::array({1});
       }},
      {"blank working folder", R"({"workingDirectory":" \t\u3000"})",
       [](Json &) {}},
      {"working folder not a string", R"({"workingDirectory":7})",
       [](Json &) {}},
      {"working folder with spaces around it",
       R"({"workingDirectory":"  )" + custom + R"(  "})",
       [&](Json &d) { d["workingDirectory"] = "  " + custom + "  "; }},
      {"array", "[1,2]",
       [](Json &d) {
         d = Json::array({1, 2});
       }},
      {"string", R"("abc")", [](Json &d) { d = "abc"; }},
      {"null", "null", [](Json &d) { d = nullptr; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty kv table, so earlier cases leave nothing behind.
    ASSERT_TRUE(pool_->execute("DELETE FROM kv"));
    if (c.stored) {
      store(*c.stored);
    }
    Json expected = defaults();
    c.expect(expected);
    EXPECT_EQ(get_config(), expected);
    EXPECT_EQ(stored(), c.stored); // the filled document is not written
    // Reading the config creates the default folder in every case, including cases that store a
    // custom folder.
    EXPECT_TRUE(fs::is_directory(default_folder()));
    EXPECT_FALSE(fs::exists(custom)); // only the default folder is made
  }
}

// set stores the given JSON as the whole document, with sorted keys and no spaces, so a later set
// drops keys that an earlier one wrote.
TEST_F(CoworkConfigTest, SetReplacesTheDocumentWhole) {
  auto set = quorrin::cowork_set_config(
      Json{{"memoryEnabled", false}, {"zeta", {{"b", 1}, {"a", 2}}}}, pool_);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, kSuccess);
  // zeta's keys were given as b then a, and are stored as a then b.
  EXPECT_EQ(stored(), R"({"memoryEnabled":false,"zeta":{"a":2,"b":1}})");
  Json expected = defaults();
  expected["memoryEnabled"] = false;
  expected["zeta"] = {{"a", 2}, {"b", 1}};
  EXPECT_EQ(get_config(), expected);

  // A key dropped by a later set comes back as its default.
  ASSERT_TRUE(quorrin::cowork_set_config(Json{{"x", 1}}, pool_));
  expected = defaults();
  expected["x"] = 1;
  EXPECT_EQ(get_config(), expected);

  // A non-object document is accepted and stored as its JSON text.
  ASSERT_TRUE(quorrin::cowork_set_config(Json("text"), pool_));
  EXPECT_EQ(stored(), R"("text")");
}

// With the kv table dropped, both config commands fail their Result with the database's message.
TEST_F(CoworkConfigTest, DatabaseErrorsFailTheCommands) {
  ASSERT_TRUE(pool_->execute("DROP TABLE kv"));
  auto get = quorrin::cowork_get_config(app_, pool_);
  ASSERT_FALSE(get);
  EXPECT_NE(get.error().find("no such table"), std::string::npos);
  auto set = quorrin::cowork_set_config(Json::object(), pool_);
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("no such table"), std::string::npos);
  // The bootstrap commands answer the error instead.
  Json r = read("USER.md");
  EXPECT_EQ(r.at("success"), false);
  EXPECT_NE(r.at("error").get<std::string>().find("no such table"),
            std::string::npos);
}

// Bootstrap files go in the stored working folder when the document is an object whose
// workingDirectory is a non-blank string. Any other document falls back to the default folder. The
// path is trimmed but not normalised, so c/../d is kept as written.
TEST_F(CoworkConfigTest, WorkingFolderOfTheBootstrapFiles) {
  struct Case {
    const char *what;
    std::optional<std::string> stored;
    std::string folder; // relative to HOME; empty: the default folder
  };
  const std::string home = home_.path().string();
  const Case cases[] = {
      {"nothing stored", std::nullopt, ""},
      {"not JSON", "{nope", ""},
      {"array", "[\"x\"]", ""},
      {"string", "\"/elsewhere\"", ""},
      {"blank", R"({"workingDirectory":"   "})", ""},
      {"not a string", R"({"workingDirectory":["a"]})", ""},
      {"trimmed", R"({"workingDirectory":"  )" + home + R"(/a/b  "})", "a/b"},
      {"as written", R"({"workingDirectory":")" + home + R"(/c/../d"})",
       "c/../d"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pool_->execute("DELETE FROM kv"));
    if (c.stored) {
      store(*c.stored);
    }
    const fs::path expected =
        c.folder.empty() ? default_folder() : home_.path() / c.folder;
    auto folder = compat_stubs::cowork_working_directory(*pool_, app_.paths());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, expected);
    EXPECT_TRUE(fs::is_directory(expected));

    // Writing through the command and then reading the file from the expected folder confirms that
    // write uses the folder cowork_working_directory reports.
    const std::string content = std::string("from ") + c.what;
    EXPECT_EQ(write("SOUL.md", content), kSuccess);
    std::ifstream in(expected / "SOUL.md");
    std::string on_disk((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
    EXPECT_EQ(on_disk, content);
  }
}

// Names are trimmed of whitespace, including no-break and em spaces and tabs, and must then match
// an accepted name in exact case. Any path prefix, backslash, trailing slash or embedded newline
// is refused.
TEST_F(CoworkConfigTest, BootstrapFileNames) {
  struct Case {
    const char *name;
    const char *accepted; // nullptr: refused
  };
  const Case cases[] = {
      {"USER.md", "USER.md"},
      {"  USER.md \t", "USER.md"},
      {"\u00a0SYSTEM.txt\u2003", "SYSTEM.txt"},
      {"IDENTITY.md", "IDENTITY.md"},
      {"SOUL.txt", "SOUL.txt"},
      {"user.md", nullptr},
      {"User.MD", nullptr},
      {"README.md", nullptr},
      {"USER", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"./USER.md", nullptr},
      {"../USER.md", nullptr},
      {"/USER.md", nullptr},
      {"a\\USER.md", nullptr},
      {"USER.md/", nullptr},
      {"USER.md\n.", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = compat_stubs::validate_bootstrap_filename(c.name);
    EXPECT_EQ(accepted.has_value(), c.accepted != nullptr);
    if (accepted && c.accepted) {
      EXPECT_EQ(*accepted, c.accepted);
    }
  }

  // A refused name touches no folder, configured or default.
  const fs::path configured = home_.path() / "later";
  // A configured folder is stored that does not yet exist. Refused names must not create it.
  store(Json{{"workingDirectory", configured.string()}}.dump());
  for (const auto &c : cases) {
    if (c.accepted) {
      continue;
    }
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.name), kInvalidFilename);
    EXPECT_EQ(write(c.name, "x"), kInvalidFilename);
  }
  EXPECT_FALSE(fs::exists(configured));
  // With the store cleared the default folder would be used, and refused reads must not create
  // that folder either.
  ASSERT_TRUE(pool_->execute("DELETE FROM kv"));
  for (const auto &c : cases) {
    if (!c.accepted) {
      EXPECT_EQ(read(c.name), kInvalidFilename);
    }
  }
  EXPECT_FALSE(fs::exists(default_folder()));
  // A refused name does not fall back to the data dir itself.
  EXPECT_FALSE(fs::exists(data_dir() / "USER.md"));

  // An accepted name creates the folder even on a read.
  EXPECT_EQ(read(" USER.md "), (Json{{"content", ""}, {"success", true}}));
  EXPECT_TRUE(fs::is_directory(default_folder()));
}

TEST_F(CoworkConfigTest, BootstrapFileContent) {
  // UTF-8 text with multi-byte characters, including a four-byte emoji, comes back exactly.
  EXPECT_EQ(write("USER.md", "# Me\n\u00e9t\u00e9 \U0001F600"), kSuccess);
  EXPECT_EQ(read("USER.md").at("content"), "# Me\n\u00e9t\u00e9 \U0001F600");
  // An empty write truncates the file to 0 bytes rather than removing it, and the name is trimmed
  // as on reads.
  EXPECT_EQ(write(" USER.md", ""), kSuccess);
  EXPECT_EQ(fs::file_size(default_folder() / "USER.md"), 0u);
  EXPECT_EQ(read("USER.md"), (Json{{"content", ""}, {"success", true}}));

  // Nothing but the file is left beside it.
  std::vector<std::string> names;
  for (auto &entry : fs::directory_iterator(default_folder())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"USER.md"});

  // A file that is there keeps its mode.
  ASSERT_EQ(::chmod((default_folder() / "USER.md").c_str(), 0640), 0);
  EXPECT_EQ(write("USER.md", "again"), kSuccess);
  struct stat st {};
  ASSERT_EQ(::stat((default_folder() / "USER.md").c_str(), &st), 0);
  // 07777 masks off the file-type bits, leaving the permission, setuid, setgid and sticky bits to
  // compare with 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Content that is not UTF-8, or a folder in the file's place, reads as "".
  {
    std::ofstream out(default_folder() / "SOUL.txt", std::ios::binary);
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so the read gives empty content instead
    // of "ok".
    out << "ok\xff\xfe";
  }
  EXPECT_EQ(read("SOUL.txt").at("content"), "");
  // A directory at the name reads as empty content with success, but writing fails and the
  // directory stays in place.
  fs::create_directory(default_folder() / "IDENTITY.md");
  EXPECT_EQ(read("IDENTITY.md"), (Json{{"content", ""}, {"success", true}}));
  Json failed = write("IDENTITY.md", "x");
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_FALSE(failed.at("error").get<std::string>().empty());
  EXPECT_TRUE(fs::is_directory(default_folder() / "IDENTITY.md"));

  // Only a regular file at the name is read: a symbolic link (to a file
  // outside the folder, or one inside it) and a FIFO read as "", at once.
  const fs::path outside = home_.path() / "secret.txt";
  std::ofstream(outside) << "secret";
  std::ofstream(default_folder() / "USER.txt") << "inside";
  fs::create_symlink(outside, default_folder() / "SYSTEM.md");
  fs::create_symlink("USER.txt", default_folder() / "SYSTEM.txt");
  // A FIFO with no writer attached. The read must still return at once.
  ASSERT_EQ(::mkfifo((default_folder() / "SOUL.md").c_str(), 0600), 0);
  for (const char *name : {"SYSTEM.md", "SYSTEM.txt", "SOUL.md"}) {
    EXPECT_EQ(read(name), (Json{{"content", ""}, {"success", true}})) << name;
  }
  // The file behind the inside link reads normally by its own name, so the empty result above
  // comes from the link itself.
  EXPECT_EQ(read("USER.txt").at("content"), "inside");
}

// A working folder beneath a regular file cannot be created, so both read and write answer
// success:false with a message.
TEST_F(CoworkConfigTest, WorkingFolderThatCannotBeMade) {
  const fs::path file = home_.path() / "plain-file";
  std::ofstream(file) << "content";
  store(Json{{"workingDirectory", (file / "sub").string()}}.dump());
  for (const Json &r : {read("USER.md"), write("USER.md", "x")}) {
    EXPECT_EQ(r.at("success"), false);
    EXPECT_FALSE(r.at("error").get<std::string>().empty());
  }
  // A configured path that is a file is used as it is: reads give "",
  // writes fail.
  store(Json{{"workingDirectory", file.string()}}.dump());
  EXPECT_EQ(read("USER.md"), (Json{{"content", ""}, {"success", true}}));
  EXPECT_EQ(write("USER.md", "x").at("success"), false);
  // The failed write left the file's first line unchanged.
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "content");
}

} // namespace

namespace {

// cowork_set_config with the whole mask of the stored token (keep it)
// racing a save of a new token: the masks are tied in the transaction that
// writes, so whichever comes first the new token stays, never the older
// one written back.
TEST_F(CoworkConfigTest, AWholeMaskRacingANewTokenNeverWritesBackTheOldOne) {
#if defined(QUORRIN_UNDER_ASAN)
  // Fewer rounds under AddressSanitizer, which slows each round.
  constexpr int kRounds = 50;
#else
  constexpr int kRounds = 200;
#endif
  for (int round = 0; round < kRounds; ++round) {
    // The tokens change every round and end in different last four digits, so the mask ••••1111
    // stands only for the old token.
    const std::string old_token = "tok-old-" + std::to_string(round) + "-1111";
    const std::string new_token = "tok-new-" + std::to_string(round) + "-2222";
    store(Json{{"apiToken", old_token}}.dump());
    std::atomic<int> ready{0};
    // A spin barrier: each thread counts itself in, then busy-waits until both have arrived, so
    // the two sets start as close together as possible.
    auto start = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    // This thread's result is discarded. Only the final stored token is checked.
    std::thread keep([&] {
      start();
      (void)quorrin::cowork_set_config(
          Json{{"apiToken", "••••1111"}, {"systemPrompt", "p"}}, pool_);
    });
    std::thread change([&] {
      start();
      EXPECT_TRUE(
          quorrin::cowork_set_config(Json{{"apiToken", new_token}}, pool_));
    });
    keep.join();
    change.join();
    // Whichever set commits last, the stored token must be the new one.
    ASSERT_EQ(Json::parse(*stored())["apiToken"], new_token)
        << "round " << round;
  }
}

} // namespace
