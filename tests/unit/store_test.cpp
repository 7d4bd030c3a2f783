#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

#include "compat_stubs/store.hpp"
#include "shell/request_order.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;
using compat_stubs::check_api_config;
using compat_stubs::get_api_config;
using compat_stubs::save_api_config;
using compat_stubs::store_get;
using compat_stubs::store_remove;
using compat_stubs::store_set;
using testing_support::TempHome;
using testing_support::TestApp;
using util::Json;

struct StoreFixture : ::testing::Test {
  TempHome home;
  TestApp app{2};
  fs::path dir() const { return home.path() / ".local/share/io.quorrin.test"; }
  fs::path file() const { return dir() / "store.json"; }
  void write_raw(const std::string &text) {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_raw() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<fs::path> corrupt_copies() const {
    std::vector<fs::path> out;
    for (auto &e : fs::directory_iterator(dir())) {
      if (e.path().filename().string().rfind("store.json.corrupt-", 0) == 0) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

TEST_F(StoreFixture, MissingFile) {
  EXPECT_EQ(*store_get(app, "a"), Json(nullptr));
  EXPECT_EQ(*store_remove(app, "a"), Json(nullptr));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(*get_api_config(app),
            Json::parse(R"({"apiKey":"","baseUrl":"","model":""})"));
  EXPECT_EQ(util::dump_json(*check_api_config(app, Json::object())),
            R"({"config":{"apiKey":"","baseUrl":"","model":""},)"
            R"("error":"Missing API key/baseUrl/model","hasConfig":false})");
}

TEST_F(StoreFixture, SetCreatesFolderAndCompactPrivateFile) {
  ASSERT_TRUE(store_set(app, "a", Json(1)).ok());
  EXPECT_EQ(read_raw(), R"({"a":1})");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*store_get(app, "a"), Json(1));
  EXPECT_EQ(*store_get(app, "b"), Json(nullptr));
  ASSERT_TRUE(store_set(app, "n", Json(nullptr)).ok());
  EXPECT_EQ(*store_get(app, "n"), Json(nullptr));
  ASSERT_TRUE(store_remove(app, "absent").ok());
  EXPECT_EQ(Json::parse(read_raw()), Json::parse(R"({"a":1,"n":null})"));
  ASSERT_TRUE(store_remove(app, "a").ok());
  EXPECT_EQ(read_raw(), R"({"n":null})");
}

TEST_F(StoreFixture, UnparsableFile) {
  struct Case {
    const char *content;
  };
  const Case cases[] = {{"[1,2]"}, {"not json"}, {""}, {"\"text\""}, {"{} {}"}};
  for (const auto &c : cases) {
    write_raw(c.content);
    auto got = store_get(app, "a");
    EXPECT_FALSE(got.ok()) << c.content;
    EXPECT_FALSE(store_remove(app, "a").ok()) << c.content;
    EXPECT_EQ(read_raw(), c.content);
    EXPECT_EQ(*get_api_config(app),
              Json::parse(R"({"apiKey":"","baseUrl":"","model":""})"));
    EXPECT_TRUE(corrupt_copies().empty()) << "readers move nothing";
  }
}

TEST_F(StoreFixture, WritersKeepAnUnparsableFileAside) {
  struct Case {
    const char *name;
    std::function<util::Result<Json>(TestApp &)> write;
    const char *expected;
  };
  const Case cases[] = {
      {"store_set", [](TestApp &a) { return store_set(a, "k", Json("v")); },
       R"({"k":"v"})"},
      {"save_api_config",
       [](TestApp &a) {
         return save_api_config(a, Json::parse(R"({"apiKey":"K"})"));
       },
       R"({"app_config":{"api":{"key":"K"},"model":{}}})"},
  };
  for (const auto &c : cases) {
    for (auto &p : fs::directory_iterator(home.path())) {
      fs::remove_all(p);
    }
    write_raw("{broken");
    ASSERT_TRUE(c.write(app).ok()) << c.name;
    EXPECT_EQ(read_raw(), c.expected) << c.name;
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u) << c.name;
    std::ifstream in(copies[0]);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "{broken") << c.name;
  }
}

TEST_F(StoreFixture, SaveApiConfigCases) {
  struct Case {
    const char *name;
    const char *before;
    const char *config;
    const char *after; // the file's "app_config"
  };
  const Case cases[] = {
      {"blank key and model keep the stored ones",
       R"({"app_config":{"api":{"key":"k1","baseUrl":"u0"},"model":{"defaultModel":"m1"}}})",
       R"({"apiKey":"  ","baseUrl":"u1","model":""})",
       R"({"api":{"key":"k1","baseUrl":"u1"},"model":{"defaultModel":"m1"}})"},
      {"spaces around a key are kept", "{}",
       R"({"apiKey":" k ","baseUrl":"u","model":"m"})",
       R"({"api":{"key":" k ","baseUrl":"u"},"model":{"defaultModel":"m"}})"},
      {"null config adds empty objects", R"({"app_config":{"x":1}})", "null",
       R"({"x":1,"api":{},"model":{}})"},
      {"text config", "{}", R"("text")", R"({"api":{},"model":{}})"},
      {"app_config holding a text is replaced", R"({"app_config":"s"})",
       R"({"model":"m"})", R"({"api":{},"model":{"defaultModel":"m"}})"},
      {"api holding a number stays", R"({"app_config":{"api":5}})",
       R"({"apiKey":"k","model":"m"})",
       R"({"api":5,"model":{"defaultModel":"m"}})"},
      {"non-text fields count as empty",
       R"({"app_config":{"api":{"key":"k1"}}})",
       R"({"apiKey":7,"baseUrl":null,"model":["m"]})",
       R"({"api":{"key":"k1"},"model":{}})"},
      {"other members stay",
       R"({"ui":{"theme":"dark"},"app_config":{"api":{"extra":true}}})",
       R"({"apiKey":"k"})", R"({"api":{"extra":true,"key":"k"},"model":{}})"},
  };
  for (const auto &c : cases) {
    write_raw(c.before);
    auto reply = save_api_config(app, Json::parse(c.config));
    ASSERT_TRUE(reply.ok()) << c.name;
    EXPECT_EQ(*reply, Json::parse(R"({"success":true})"));
    const Json stored = Json::parse(read_raw());
    EXPECT_EQ(stored["app_config"], Json::parse(c.after)) << c.name;
    if (Json::parse(c.before).contains("ui")) {
      EXPECT_EQ(stored["ui"], Json::parse(R"({"theme":"dark"})"));
    }
  }
}

// A mask is only ever the key stored now: one cut short, to one dot
// included, or with text beside its dot is refused through both storing
// commands and nothing is written; the whole one keeps the key.
TEST_F(StoreFixture, SaveApiConfigRefusesAMaskedKey) {
  const std::string before =
      R"({"app_config":{"api":{"key":"sk-model-key-5678"}}})";
  for (const char *masked : {"••••567", "•5678", "•abc", "5678•"}) {
    SCOPED_TRACE(masked);
    write_raw(before);
    auto reply =
        save_api_config(app, Json{{"apiKey", masked}, {"baseUrl", "http://h"}});
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("apiKey holds a masked value"),
              std::string::npos)
        << reply.error();
    auto set = store_set(app, "app_config", Json{{"api", {{"key", masked}}}});
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.error().find("key holds a masked value"), std::string::npos)
        << set.error();
    EXPECT_EQ(read_raw(), before);
  }
  ASSERT_TRUE(save_api_config(
      app, Json::parse(R"({"apiKey":"••••5678","baseUrl":"http://h"})")));
  EXPECT_EQ(Json::parse(read_raw())["app_config"]["api"],
            Json::parse(R"({"key":"sk-model-key-5678","baseUrl":"http://h"})"));
}

TEST_F(StoreFixture, CheckApiConfigCases) {
  struct Case {
    const char *file;
    bool has_config;
  };
  const Case cases[] = {
      {R"({"app_config":{"api":{"key":"k","baseUrl":"u"},"model":{"defaultModel":"m"}}})",
       true},
      {R"({"app_config":{"api":{"key":" \u3000 ","baseUrl":"u"},"model":{"defaultModel":"m"}}})",
       false},
      {R"({"app_config":{"api":{"key":"k","baseUrl":"u"},"model":{"defaultModel":5}}})",
       false},
      {R"({"app_config":{"api":"flat"}})", false},
  };
  for (const auto &c : cases) {
    write_raw(c.file);
    for (const Json &options : {Json::object(), Json(0), Json("x")}) {
      auto reply = check_api_config(app, options);
      ASSERT_TRUE(reply.ok());
      EXPECT_EQ((*reply)["hasConfig"], c.has_config) << c.file;
      EXPECT_EQ(reply->contains("error"), !c.has_config);
    }
  }
  write_raw(R"({"app_config":{"api":{"key":" k "}}})");
  EXPECT_EQ((*get_api_config(app))["apiKey"], " k ");
}

TEST_F(StoreFixture, ConcurrentWritersAllTakeEffect) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(
            store_set(app, "k" + std::to_string(t * 100 + i), Json(i)).ok());
      }
      EXPECT_TRUE(
          save_api_config(app, Json{{"model", "m" + std::to_string(t)}}).ok());
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  const Json stored = Json::parse(read_raw());
  EXPECT_EQ(stored.size(), 161u);
  EXPECT_TRUE(stored["app_config"]["model"]["defaultModel"].is_string());
}

// Reads reuse the parsed file while it is unchanged on disk; every kind of
// change made behind the program's back is seen by the next read.
TEST_F(StoreFixture, ReadsSeeEveryChangeOfTheFile) {
  // Sets both time stamps of the file well in the past, so that the read
  // that follows may keep what it parsed.
  auto age = [&] {
    struct utimbuf old {};
    old.actime = old.modtime = time(nullptr) - 3600;
    ASSERT_EQ(utime(file().c_str(), &old), 0);
  };
  struct Case {
    const char *name;
    std::function<void()> change; // "a" becomes 2, "b" stays
  };
  const Case cases[] = {
      {"edited in place, same size, new stamp",
       [&] {
         std::ofstream(file(), std::ios::in | std::ios::out | std::ios::binary)
                 .seekp(5)
             << '2';
       }},
      {"edited in place at once, before the clock moves on",
       [&] {
         std::ofstream(file(), std::ios::in | std::ios::out | std::ios::binary)
                 .seekp(5)
             << '2';
       }},
      {"replaced by another file with the old stamps",
       [&] {
         struct stat before {};
         ASSERT_EQ(stat(file().c_str(), &before), 0);
         const fs::path other = dir() / "other";
         std::ofstream(other, std::ios::binary) << R"({"a":2,"b":"x"})";
         struct utimbuf same {};
         same.actime = before.st_atime;
         same.modtime = before.st_mtime;
         ASSERT_EQ(utime(other.c_str(), &same), 0);
         fs::rename(other, file());
       }},
      {"removed", [&] { fs::remove(file()); }},
      {"written by the program",
       [&] { ASSERT_TRUE(store_set(app, "a", Json(2)).ok()); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(R"({"a":1,"b":"x"})");
    if (std::string(c.name).find("at once") == std::string::npos) {
      age();
    }
    ASSERT_EQ(*store_get(app, "a"), Json(1));
    c.change();
    const bool removed = !fs::exists(file());
    EXPECT_EQ(*store_get(app, "a"), removed ? Json(nullptr) : Json(2));
    EXPECT_EQ(*store_get(app, "b"), removed ? Json(nullptr) : Json("x"));
    EXPECT_EQ((*get_api_config(app))["apiKey"], "");
  }
  // A file that stops parsing is reported, not served from memory.
  write_raw(R"({"a":1,"b":"x"})");
  age();
  ASSERT_EQ(*store_get(app, "a"), Json(1));
  std::ofstream(file(), std::ios::in | std::ios::out | std::ios::binary)
          .seekp(0)
      << '[';
  EXPECT_FALSE(store_get(app, "a").ok());
}

// Driver requests waiting in line behind a busy main thread share one look
// at the file: a request that came in before the last look is answered
// from it. A request that came in after a change sees the change.
TEST_F(StoreFixture, RequestsInLineBehindALookShareIt) {
  namespace order = shell::request_order;
  // The file was last changed well before it is read: an hour on.
  const int64_t later = util::now_ms() + 3'600'000;
  util::set_test_clock([later] { return later; });
  struct Case {
    const char *name;
    std::function<void()> change; // "a" becomes 2
  };
  const Case cases[] = {
      {"edited in place",
       [&] {
         std::ofstream(file(), std::ios::in | std::ios::out | std::ios::binary)
                 .seekp(5)
             << '2';
       }},
      {"replaced by another file",
       [&] {
         const fs::path other = dir() / "other";
         std::ofstream(other, std::ios::binary) << R"({"a":2})";
         fs::rename(other, file());
       }},
      {"written by the program",
       [&] { EXPECT_TRUE(store_set(app, "a", Json(2)).ok()); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(R"({"a":1})");
    const std::uint64_t first = order::mark();
    const std::uint64_t second = order::mark();
    {
      const order::Scope in_order(first);
      EXPECT_EQ(*store_get(app, "a"), Json(1));
    }
    c.change();
    {
      // Came in before the change, and before the first look.
      const order::Scope in_order(second);
      EXPECT_EQ(*store_get(app, "a"),
                c.name == std::string("written by the program") ? Json(2)
                                                                : Json(1));
    }
    {
      const order::Scope in_order(order::mark());
      EXPECT_EQ(*store_get(app, "a"), Json(2));
    }
    EXPECT_EQ(*store_get(app, "a"), Json(2));
  }
  util::set_test_clock({});
}

TEST_F(StoreFixture, SweepRemovesOnlyTemporariesOfTheFile) {
  fs::create_directories(dir());
  write_raw(R"({"a":1})");
  const char *swept[] = {"store.json.tmp-AbC123", "store.json.tmp-zzzzzz"};
  const char *kept[] = {"store.json.tmp-short", "store.json.tmp-toolong1",
                        "other.json.tmp-AbC123", "store.json.corrupt-1",
                        "store.json"};
  for (const char *name : swept) {
    std::ofstream(dir() / name) << "{\"half";
  }
  for (const char *name : kept) {
    if (!fs::exists(dir() / name)) {
      std::ofstream(dir() / name) << "x";
    }
  }
  // A link named like a temporary goes, what it points to stays.
  const fs::path target = home.path() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir() / "store.json.tmp-LINK00");
  fs::create_directory(dir() / "store.json.tmp-DIR000");

  EXPECT_EQ(compat_stubs::sweep_store_temporaries(app.paths()), 3u);
  for (const char *name : swept) {
    EXPECT_FALSE(fs::exists(dir() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "store.json.tmp-LINK00")));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(dir() / "store.json.tmp-DIR000"));
  for (const char *name : kept) {
    EXPECT_TRUE(fs::exists(dir() / name)) << name;
  }
  EXPECT_EQ(*store_get(app, "a"), Json(1));
}

// --- the size bound ---

// The early count of a value's bytes is what the file would hold of it.
TEST(StoreTextBytes, CountsTheTextTheFileHolds) {
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<uint64_t>::max(),
      1.5,
      -0.0,
      1e300,
      0.1,
      std::numeric_limits<double>::quiet_NaN(),
      "",
      "a\"b\\c/",
      "\n\t\b\f\r",
      std::string("\x01\x1f\x7f\0", 4),
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
      Json::array(),
      Json::object(),
      Json::parse(R"([[],[[]],{},[1,"x",null]])"),
      Json::parse(R"({"b":[1,{"a\n":null}],"a":{},"c\"":"d"})"),
  };
  for (const Json &value : values) {
    EXPECT_EQ(compat_stubs::store_text_bytes(value, 1 << 20),
              util::dump_json(value).size())
        << util::dump_json(value);
  }
  // Past the cutoff the count stops, but always reports more than it.
  const Json many(std::vector<int>(100000, 7));
  const Json long_text(std::string(100000, '"'));
  for (const Json *value : {&many, &long_text}) {
    EXPECT_GT(compat_stubs::store_text_bytes(*value, 1000), 1000u);
  }
}

// A setting, or the file a writer would leave, past the bound is refused in
// words and the file stays as it was, byte for byte; up to the bound it is
// stored.
TEST_F(StoreFixture, WritesPastTheBoundAreRefusedInWords) {
  constexpr std::size_t kLimit = compat_stubs::kStoreSizeLimit;
  // {"a":1,"k":"…"} is 14 bytes beside the text.
  const std::size_t fits = kLimit - 14;
  const std::string too_large_setting =
      "The setting is too large: more than " + std::to_string(kLimit) +
      " bytes (at most " + std::to_string(kLimit) + ")";
  auto file_too_large = [&](std::size_t bytes) {
    return "The settings file would be too large: " + std::to_string(bytes) +
           " bytes (at most " + std::to_string(kLimit) + ")";
  };
  struct Case {
    const char *name;
    std::string key;
    Json value;
    std::string error; // empty: stored
  };
  const Case cases[] = {
      {"a text that fills the file", "k", std::string(fits, 'x'), ""},
      {"one byte more", "k", std::string(fits + 1, 'x'),
       file_too_large(kLimit + 1)},
      {"escapes count as written", "k", std::string(fits / 2 + 1, '\n'),
       file_too_large(kLimit + 2)},
      {"a text of 1 MB", "k", std::string(1 << 20, 'x'), too_large_setting},
      {"many small numbers", "k", Json(std::vector<int>(kLimit, 0)),
       too_large_setting},
      {"a long key", std::string(kLimit, 'k'), 1, too_large_setting},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(R"({"a":1})");
    auto set = store_set(app, c.key, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(set) << set.error();
      EXPECT_EQ(read_raw().size(), kLimit);
      EXPECT_EQ(*store_get(app, c.key), c.value);
      continue;
    }
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.error);
    EXPECT_EQ(read_raw(), R"({"a":1})");
    EXPECT_EQ(*store_get(app, c.key), nullptr);
  }
  // Nothing of a refused write is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto &e : fs::directory_iterator(dir())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // Settings that fit one by one, but not together.
  write_raw(R"({"a":1})");
  ASSERT_TRUE(store_set(app, "one", std::string(kLimit / 2, 'x')));
  const std::string before = read_raw();
  auto second = store_set(app, "two", std::string(kLimit / 2, 'x'));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), file_too_large(before.size() + kLimit / 2 + 9));
  EXPECT_EQ(read_raw(), before);

  // The model settings have the same bound.
  auto saved = save_api_config(app, Json{{"apiKey", std::string(kLimit, 'x')}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("The settings file would be too large: ", 0),
            0u)
      << saved.error();
  EXPECT_EQ(read_raw(), before);
}

} // namespace

namespace {

// The set-aside files beside the settings file.
std::vector<fs::path> set_aside_files(const fs::path &dir) {
  std::vector<fs::path> out;
  for (auto &e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("store.json.set-aside-", 0) == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

std::string read_all(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

// A file found past the bound at start is read once: the settings that fit
// stay (with room left for new ones), the others are set aside whole in a
// private file beside it, and nothing is lost: the two files together hold
// exactly what the one held. A file that holds no JSON object is set aside
// whole; a file within the bound is left alone.
TEST_F(StoreFixture, AFilePastTheBoundAtStartKeepsWhatFitsAndSetsTheRestAside) {
  constexpr std::size_t kLimit = compat_stubs::kStoreSizeLimit;
  const Json small{
      {"app_config",
       {{"api", {{"key", "sk-kept-123456789"}, {"baseUrl", "http://h"}}},
        {"model", {{"defaultModel", "m1"}}}}},
      {"theme", "dark"},
      {"list", {1, 2, 3}}};
  Json middle = Json::object(); // 40 settings of 10,000 bytes each
  for (int i = 0; i < 40; ++i) {
    middle[fmt::format("s{:02}", i)] = std::string(10'000 - i, 'm');
  }
  Json one_large = small;
  one_large["big"] = std::string(kLimit + 10, 'x');
  Json numbers = small;
  numbers["numbers"] = std::vector<int>(kLimit, 7);
  Json fits = small;
  fits["text"] = std::string(kLimit / 2, 'y');
  struct Case {
    const char *name;
    std::string file;
    std::vector<std::string> aside; // the settings set aside
    bool whole = false;             // the file itself set aside
  };
  const Case cases[] = {
      {"one large value among small settings", one_large.dump(), {"big"}},
      {"a large list of numbers", numbers.dump(), {"numbers"}},
      {"many settings of middle size: the largest go",
       middle.dump(),
       {"s00", "s01", "s02", "s03", "s04", "s05", "s06",
        "s07", "s08", "s09", "s10", "s11", "s12", "s13",
        "s14", "s15", "s16", "s17", "s18", "s19", "s20"}},
      {"white space past the bound: written again compact",
       "{\"a\": 1" + std::string(kLimit, ' ') + "}",
       {}},
      {"within the bound: left as it is", fits.dump(), {}},
      {"no JSON object", "[" + std::string(kLimit, '1') + "]", {}, true},
      {"not JSON", "{\"a\":" + std::string(kLimit, '{'), {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    write_raw(c.file);
    auto aside = compat_stubs::set_aside_oversized_store(app.paths());
    ASSERT_TRUE(aside) << aside.error();
    const auto files = set_aside_files(dir());
    if (c.whole) {
      ASSERT_TRUE(*aside);
      ASSERT_EQ(files, std::vector<fs::path>{**aside});
      EXPECT_EQ(read_all(**aside), c.file);
      EXPECT_FALSE(fs::exists(file()));
    } else if (c.aside.empty()) {
      EXPECT_FALSE(*aside);
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(read_raw(), Json::parse(c.file).dump());
    } else {
      ASSERT_TRUE(*aside);
      ASSERT_EQ(files, std::vector<fs::path>{**aside});
      const Json set_aside = Json::parse(read_all(**aside));
      std::vector<std::string> names;
      for (auto it = set_aside.begin(); it != set_aside.end(); ++it) {
        names.push_back(it.key());
      }
      EXPECT_EQ(names, c.aside);
      // Nothing lost, nothing twice; room left for new settings.
      Json together = Json::parse(read_raw());
      EXPECT_LE(read_raw().size(), kLimit / 4 * 3);
      for (auto it = set_aside.begin(); it != set_aside.end(); ++it) {
        EXPECT_FALSE(together.contains(it.key())) << it.key();
        together[it.key()] = it.value();
      }
      EXPECT_EQ(together, Json::parse(c.file));
    }
    for (const fs::path &f : files) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A second start finds nothing to do; the model settings and a new
    // setting can be saved.
    auto again = compat_stubs::set_aside_oversized_store(app.paths());
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_TRUE(
        save_api_config(app, Json{{"apiKey", "sk-new-key"}, {"model", "m2"}}));
    EXPECT_TRUE(store_set(app, "new", std::string(kLimit / 8, 'n')));
    EXPECT_EQ((*get_api_config(app))["apiKey"], "sk-new-key");
  }

  // A set-aside name already taken (the same millisecond) is never
  // replaced: the next name is used.
  util::set_test_clock([] { return int64_t{1'700'000'000'000}; });
  fs::remove_all(dir());
  write_raw(one_large.dump());
  const fs::path taken = dir() / "store.json.set-aside-1700000000000.json";
  std::ofstream(taken) << "earlier";
  auto aside = compat_stubs::set_aside_oversized_store(app.paths());
  util::set_test_clock({});
  ASSERT_TRUE(aside) << aside.error();
  ASSERT_TRUE(*aside);
  EXPECT_EQ(**aside, dir() / "store.json.set-aside-1700000000000-2.json");
  EXPECT_EQ(read_all(taken), "earlier");
  EXPECT_EQ(Json::parse(read_all(**aside)), (Json{{"big", one_large["big"]}}));
}

// save_api_config with the whole mask of the stored key (keep it) racing a
// store_set of the model settings with a new key: whichever comes first,
// the new key is what stays, never the older one written back.
TEST_F(StoreFixture, AWholeMaskRacingANewKeyNeverWritesBackTheOldKey) {
  constexpr int kRounds = 1000;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string old_key = fmt::format("sk-old-{:04}-1111", round);
    const std::string new_key = fmt::format("sk-new-{:04}-2222", round);
    write_raw(Json{{"app_config", {{"api", {{"key", old_key}}}}}}.dump());
    std::atomic<int> ready{0};
    auto start = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    bool saved = false;
    std::thread keep([&] {
      start();
      saved = save_api_config(app, Json{{"apiKey", "••••1111"}, {"model", "m"}})
                  .ok();
    });
    std::thread change([&] {
      start();
      EXPECT_TRUE(
          store_set(app, "app_config", Json{{"api", {{"key", new_key}}}}));
    });
    keep.join();
    change.join();
    refused += saved ? 0 : 1;
    ASSERT_EQ((*get_api_config(app))["apiKey"], new_key)
        << "round " << round << ", the masked save "
        << (saved ? "taken" : "refused");
  }
  // Both orders happen (not asserted: the scheduler decides).
  std::cout << refused << " of " << kRounds
            << " masked saves came after the new key and were refused\n";
}

namespace {

// The text of the one set-aside file that is not among `known`, which it
// joins; empty when there is not exactly one.
std::string new_set_aside(const fs::path &dir, std::vector<fs::path> &known) {
  std::vector<fs::path> added;
  for (const fs::path &f : set_aside_files(dir)) {
    if (std::find(known.begin(), known.end(), f) == known.end()) {
      added.push_back(f);
    }
  }
  if (added.size() != 1) {
    return {};
  }
  known.push_back(added[0]);
  return read_all(added[0]);
}

const Json kModelSettings = {
    {"api", {{"key", "sk-stored-123456789"}, {"baseUrl", "http://h/v1"}}},
    {"model", {{"defaultModel", "m1"}}}};

const Json kModelReply = {{"apiKey", "sk-stored-123456789"},
                          {"baseUrl", "http://h/v1"},
                          {"model", "m1"}};

} // namespace

// Whatever else a file past the bound holds, the model settings are kept
// first; a member that cannot be read as a value (nested too deep, a
// number out of range) is set aside as it is written, and the others are
// kept.
TEST_F(StoreFixture, AFilePastTheBoundKeepsTheModelSettingsFirst) {
  constexpr std::size_t kLimit = compat_stubs::kStoreSizeLimit;
  const std::string model = R"({"app_config":)" + kModelSettings.dump();
  std::string many = model;
  for (int i = 0; i < 20'000; ++i) {
    many += fmt::format(R"(,"k{:05}":{})", i, i);
  }
  many += "}";
  ASSERT_GT(many.size(), kLimit);
  const std::string filler = R"("filler":")" + std::string(kLimit, 'f') + "\"";
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    const char *name;
    std::string file;
    std::vector<std::string> kept;        // among the settings kept
    std::vector<std::string> aside_texts; // found as written in the file
  };
  const Case cases[] = {
      {"20,000 small settings",
       many,
       {"app_config", "k00000"},
       {R"("k19999":19999)"}},
      {"a value nested too deep to be read",
       model + R"(,"deep":)" + deep + R"(,"theme":"dark",)" + filler + "}",
       {"app_config", "theme"},
       {R"("deep":)" + deep, filler}},
      {"a number out of range",
       model + R"(,"n":1e400,"theme":"dark",)" + filler + "}",
       {"app_config", "theme"},
       {R"("n":1e400)", filler}},
      {"a name written twice: the later value counts",
       model + R"(,"theme":"light",)" + filler + R"(,"theme":"dark"})",
       {"app_config", "theme"},
       {filler}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    write_raw(c.file);
    auto aside = compat_stubs::set_aside_oversized_store(app.paths());
    ASSERT_TRUE(aside) << aside.error();
    ASSERT_TRUE(*aside);
    const Json kept = Json::parse(read_raw());
    EXPECT_LE(read_raw().size(), kLimit / 4 * 3);
    for (const std::string &key : c.kept) {
      EXPECT_TRUE(kept.contains(key)) << key;
    }
    EXPECT_EQ(kept["app_config"], kModelSettings);
    EXPECT_EQ(*get_api_config(app), kModelReply);
    if (kept.contains("theme")) {
      EXPECT_EQ(kept["theme"], "dark");
    }
    const std::string set_aside = read_all(**aside);
    for (const std::string &text : c.aside_texts) {
      EXPECT_NE(set_aside.find(text), std::string::npos) << text.substr(0, 40);
    }
    EXPECT_EQ(set_aside.find("app_config"), std::string::npos);
  }
}

// A file written past the bound while the program runs (by another
// program, by hand) is treated as at start by whichever call reads it
// next: the settings that fit stay, the large value goes aside whole, and
// the call answers as on the file of the kept settings alone.
TEST_F(StoreFixture,
       AFileWrittenPastTheBoundWhileRunningIsSetAsideAtItsNextRead) {
  constexpr std::size_t kLimit = compat_stubs::kStoreSizeLimit;
  const Json small{{"app_config", kModelSettings}, {"a", 1}};
  Json large = small;
  large["big"] = std::vector<int>(kLimit, 7);
  struct Step {
    const char *name;
    std::function<util::Result<Json>()> run;
    Json answer;
  };
  const Step steps[] = {
      {"store_get", [&] { return store_get(app, "a"); }, 1},
      {"store_get of the large value", [&] { return store_get(app, "big"); },
       nullptr},
      {"get_api_config", [&] { return get_api_config(app); }, kModelReply},
      {"check_api_config",
       [&] { return check_api_config(app, Json::object()); },
       Json{{"config", kModelReply}, {"hasConfig", true}}},
      {"store_set", [&] { return store_set(app, "b", 2); }, nullptr},
      {"store_remove", [&] { return store_remove(app, "a"); }, nullptr},
      {"save_api_config",
       [&] {
         return save_api_config(app, Json{{"model", "m2"}});
       },
       Json{{"success", true}}},
  };
  std::vector<fs::path> known;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    write_raw(small.dump());
    ASSERT_EQ(*store_get(app, "a"), 1);
    write_raw(large.dump());
    auto got = step.run();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, step.answer);
    EXPECT_EQ(new_set_aside(dir(), known),
              (Json{{"big", large["big"]}}.dump()));
    EXPECT_LE(read_raw().size(), kLimit / 4 * 3);
    EXPECT_EQ((*get_api_config(app))["apiKey"], "sk-stored-123456789");
  }
  // A text that is no JSON object goes aside whole; the file is then
  // absent.
  const std::string not_json = "[" + std::string(kLimit, '1');
  write_raw(not_json);
  EXPECT_EQ(*store_get(app, "a"), nullptr);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(new_set_aside(dir(), known), not_json);
}
