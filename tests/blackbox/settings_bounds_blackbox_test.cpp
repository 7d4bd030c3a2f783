// The size bounds of the settings documents, seen from driver clients of
// the real quorrin-headless: store.json and the IM settings document.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "compat_stubs/im_config.hpp"
#include "compat_stubs/store.hpp"
#include "support/headless_process.hpp"
#include "support/numbers_text.hpp"
#include "support/posix_calls.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing_support::HeadlessProcess;
using Json = nlohmann::json;

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing_support::zeros_list;

// A reply without its id, to compare the answers of two processes.
Json answer(Json reply) {
  reply.erase("id");
  return reply;
}

// A settings call, made on two processes to compare their answers.
struct Call {
  const char *cmd;
  Json args;
};

// Writes `text` as the settings file of the process's data folder, before
// its start.
void put_store(const HeadlessProcess &p, const std::string &text) {
  std::filesystem::create_directories(p.data_dir());
  std::filesystem::permissions(p.data_dir(), std::filesystem::perms::owner_all);
  std::ofstream(p.data_dir() / "store.json", std::ios::binary) << text;
}

// A bare socket to the driver, closed with the object; lines are read as
// they come, without waiting.
struct RawClient {
  explicit RawClient(const std::filesystem::path &path)
      : fd(testing_support::connect_unix(path.string())) {}
  ~RawClient() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  // Takes what has arrived; whole lines go to `lines`.
  void take_ready() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) {
        return;
      }
      partial.append(chunk, static_cast<std::size_t>(n));
      for (auto end = partial.find('\n'); end != std::string::npos;
           end = partial.find('\n')) {
        lines.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
      }
    }
  }

  int fd;
  std::string partial;
  std::vector<std::string> lines;
};

// One client sets the largest value the settings file takes, then one far
// past the bound (a line of 30 million small numbers; 3 million under the
// address sanitizer), then reads a small setting. Another client's calls go
// on being answered throughout: several of them while the refused line is
// read, before its answer. The value past the bound is refused in words and
// the file keeps the largest value, byte for byte; the small call after it
// is answered. Afterwards every small settings call answers exactly as on a
// fresh home whose file holds only that largest value, and the two files
// stay byte for byte the same.
TEST(SettingsBounds, StoreSetUpToAndPastTheBound) {
#if defined(QUORRIN_UNDER_ASAN)
  constexpr std::size_t kPastNumbers = 3'000'000;
#else
  constexpr std::size_t kPastNumbers = 30'000'000;
#endif
  constexpr std::size_t kLimit = compat_stubs::kStoreSizeLimit;
  // Answers of the other client that show the order; far fewer than the
  // calls that fit in the time that reading the long line takes.
  constexpr std::size_t kSeveral = 3;
  HeadlessProcess process(QUORRIN_HEADLESS_BIN);
  auto other = process.connect();
  const Json version = other->invoke("app_get_version")["ok"];

  // {"big":[10,0,…]} of exactly kLimit bytes.
  constexpr std::size_t kLargestCount = (kLimit - 10) / 2;
  const std::string largest = "[10," + zeros_list(kLargestCount - 1) + "]";
  ASSERT_EQ(largest.size() + 8, kLimit);
  RawClient one(process.socket_path());
  ASSERT_GE(one.fd, 0);
  std::string lines =
      R"({"id":1,"cmd":"store_set","args":{"key":"big","value":)" + largest +
      "}}\n" + R"({"id":2,"cmd":"store_set","args":{"key":"past","value":[)" +
      zeros_list(kPastNumbers) + "]}}\n" +
      R"({"id":3,"cmd":"store_get","args":{"key":"theme"}})" + "\n";
  ASSERT_TRUE(testing_support::send_all(one.fd, lines));
  std::string().swap(lines);

  std::vector<std::size_t> before_answer(3, 0); // other's answers before each
  // A safety limit against a hung process, not a measurement.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (one.lines.size() < 3 && std::chrono::steady_clock::now() < give_up) {
    const Json reply = other->invoke("app_get_version");
    ASSERT_EQ(reply["ok"], version) << reply;
    // Whatever arrives after this answer arrived after it too.
    one.take_ready();
    for (std::size_t i = one.lines.size(); i < before_answer.size(); ++i) {
      ++before_answer[i];
    }
  }
  ASSERT_EQ(one.lines.size(), 3u) << "no answers in 120 s";
  EXPECT_EQ(Json::parse(one.lines[0]), (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(Json::parse(one.lines[1]),
            (Json{{"id", 2},
                  {"err", "The setting is too large: more than " +
                              std::to_string(kLimit) + " bytes (at most " +
                              std::to_string(kLimit) + ")"}}));
  EXPECT_EQ(Json::parse(one.lines[2]), (Json{{"id", 3}, {"ok", nullptr}}));
  EXPECT_GE(before_answer[1], kSeveral);

  const std::string kept = R"({"big":)" + largest + "}";
  EXPECT_EQ(read_file(process.data_dir() / "store.json"), kept);

  // A fresh home with only what the refused call must have left: each
  // small settings call answers the same in both, the file stays the same.
  HeadlessProcess fresh(QUORRIN_HEADLESS_BIN, {}, {},
                        [&](const HeadlessProcess &p) { put_store(p, kept); });
  auto fresh_client = fresh.connect();
  const Call calls[] = {
      {"store_get", {{"key", "theme"}}},
      {"store_get", {{"key", "past"}}},
      {"get_api_config", Json::object()},
      {"check_api_config", {{"options", Json::object()}}},
      // The file is full: a new setting is refused until room is given
      // back.
      {"store_set", {{"key", "theme"}, {"value", "dark"}}},
      {"store_remove", {{"key", "past"}}},
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(std::string(call.cmd) + " " + call.args.dump());
    EXPECT_EQ(answer(other->invoke(call.cmd, call.args)),
              answer(fresh_client->invoke(call.cmd, call.args)));
  }
  // (compared without printing a value of 256 KiB)
  const Json big = answer(other->invoke("store_get", {{"key", "big"}}));
  EXPECT_EQ(big["ok"].size(), kLargestCount);
  EXPECT_TRUE(big ==
              answer(fresh_client->invoke("store_get", {{"key", "big"}})));
  const Json full =
      other->invoke("store_set", {{"key", "theme"}, {"value", "dark"}});
  EXPECT_EQ(
      full.value("err", "").rfind("The settings file would be too large: ", 0),
      0u)
      << full;
  EXPECT_EQ(read_file(process.data_dir() / "store.json"),
            read_file(fresh.data_dir() / "store.json"));

  EXPECT_TRUE(other->invoke("store_remove", {{"key", "big"}}).contains("ok"));
  EXPECT_EQ(
      other->invoke("store_set", {{"key", "theme"}, {"value", "dark"}})["ok"],
      nullptr);
  EXPECT_EQ(read_file(process.data_dir() / "store.json"),
            R"({"theme":"dark"})");
}

// The model settings and two small settings, as a file holds them.
const Json kSmallSettings{
    {"app_config",
     {{"api", {{"key", "sk-stored-key-123456789"}, {"baseUrl", "http://h/v1"}}},
      {"model", {{"defaultModel", "m1"}}}}},
    {"theme", "dark"},
    {"recent", {"a", "b"}}};

const Json kStoredModel{{"apiKey", "sk-stored-key-123456789"},
                        {"baseUrl", "http://h/v1"},
                        {"model", "m1"}};

// The small settings and one large value beside them, a list of `count`
// small numbers: costly to read as a value (many times its text), cheap to
// keep as text. Gives the file and the large member as written.
std::pair<std::string, std::string> with_large_list(std::size_t count) {
  std::string file = kSmallSettings.dump();
  std::string member = R"("large":[)" + zeros_list(count) + "]";
  file.insert(file.size() - 1, "," + member);
  return {std::move(file), std::move(member)};
}

// The set-aside files of the settings in a data folder.
std::vector<std::filesystem::path>
store_set_aside_files(const std::filesystem::path &dir) {
  std::vector<std::filesystem::path> aside;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("store.json.set-aside-", 0) == 0) {
      aside.push_back(e.path());
    }
  }
  return aside;
}

// The numbers of the large value: 57 MB of text (6 MB under the address
// sanitizer), 28 million numbers that would take far more once read.
#if defined(QUORRIN_UNDER_ASAN)
constexpr std::size_t kLargeCount = 3'000'000;
#else
constexpr std::size_t kLargeCount = 28'500'000;
#endif

// What the process holds at its peak past what a fresh home's process
// holds. Reading the large value as a value would take many times its
// text; splitting the file as text takes the text about once.
[[maybe_unused]] std::size_t peak_growth(const HeadlessProcess &process,
                                         const HeadlessProcess &fresh) {
  const std::size_t peak = testing_support::peak_resident_bytes(process.pid());
  const std::size_t base = testing_support::peak_resident_bytes(fresh.pid());
  return peak > base ? peak - base : 0;
}

// A settings file of 57 MB found at start, one large list of numbers among
// small settings: the large value is set aside whole, as written, in a
// private file beside it, named in the log, and the process never holds
// it as a value (its peak stays within a small multiple of the text);
// every small settings call then answers as on a fresh home holding only
// the small settings, and the model settings can be saved again.
TEST(SettingsBounds, AFilePastTheBoundAtStartIsSetAsideAndStaysQuick) {
  // Named apart (not a structured binding), since the lambda below takes
  // the file.
  auto large = with_large_list(kLargeCount);
  std::string &large_file = large.first;
  const std::string &large_member = large.second;
  [[maybe_unused]] const std::size_t file_bytes = large_file.size();
  HeadlessProcess process(
      QUORRIN_HEADLESS_BIN, {}, {},
      [&](const HeadlessProcess &p) { put_store(p, large_file); });
  std::string().swap(large_file);
  auto client = process.connect();
  HeadlessProcess fresh(
      QUORRIN_HEADLESS_BIN, {}, {},
      [&](const HeadlessProcess &p) { put_store(p, kSmallSettings.dump()); });
  auto fresh_client = fresh.connect();

  // The large value, whole, in the one set-aside file beside the settings.
  const auto aside = store_set_aside_files(process.data_dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(read_file(aside[0]) == "{" + large_member + "}");
  EXPECT_EQ(std::filesystem::status(aside[0]).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read |
                std::filesystem::perms::owner_write);
  EXPECT_NE(read_file(process.data_dir() / "logs" / "quorrin.log")
                .find("set aside whole in " + aside[0].string()),
            std::string::npos);
  EXPECT_EQ(read_file(process.data_dir() / "store.json"),
            read_file(fresh.data_dir() / "store.json"));
  EXPECT_EQ(client->invoke("get_api_config")["ok"], kStoredModel);
#if !defined(QUORRIN_UNDER_ASAN)
  EXPECT_LT(peak_growth(process, fresh), 3 * file_bytes);
#endif

  const Call calls[] = {
      {"store_get", {{"key", "theme"}}},
      {"store_get", {{"key", "large"}}},
      {"get_api_config", Json::object()},
      {"check_api_config", {{"options", Json::object()}}},
      {"store_set", {{"key", "window"}, {"value", {{"w", 800}}}}},
      {"store_get", {{"key", "window"}}},
      // The model settings saved, the stored key kept through its mask.
      {"save_api_config",
       {{"config",
         {{"apiKey", "••••6789"},
          {"baseUrl", "http://h/v2"},
          {"model", "m2"}}}}},
      {"get_api_config", Json::object()},
      {"store_remove", {{"key", "recent"}}},
      {"store_get", {{"key", "recent"}}},
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(std::string(call.cmd) + " " + call.args.dump());
    const Json got = answer(client->invoke(call.cmd, call.args));
    EXPECT_TRUE(got.contains("ok")) << got;
    EXPECT_EQ(got, answer(fresh_client->invoke(call.cmd, call.args)));
  }
  EXPECT_EQ(client->invoke("get_api_config")["ok"],
            (Json{{"apiKey", "sk-stored-key-123456789"},
                  {"baseUrl", "http://h/v2"},
                  {"model", "m2"}}));
  EXPECT_EQ(read_file(process.data_dir() / "store.json"),
            read_file(fresh.data_dir() / "store.json"));
  EXPECT_LE(read_file(process.data_dir() / "store.json").size(),
            compat_stubs::kStoreSizeLimit);
}

// The same file written while the program runs (as another program or an
// editor writes it: a new file renamed into place), after the settings
// were read: the next settings calls find it past the bound and treat it
// as at start, whichever thread they run on. The model settings are
// answered as stored, the large value goes whole into its set-aside file,
// the process never holds it as a value, and another client's calls are
// answered throughout.
TEST(SettingsBounds, AFileWrittenPastTheBoundWhileRunningIsSetAside) {
  HeadlessProcess process(
      QUORRIN_HEADLESS_BIN, {}, {},
      [&](const HeadlessProcess &p) { put_store(p, kSmallSettings.dump()); });
  auto client = process.connect();
  auto other = process.connect();
  HeadlessProcess fresh(
      QUORRIN_HEADLESS_BIN, {}, {},
      [&](const HeadlessProcess &p) { put_store(p, kSmallSettings.dump()); });
  fresh.connect();
  ASSERT_EQ(client->invoke("get_api_config")["ok"], kStoredModel);
  const Json version = other->invoke("app_get_version")["ok"];

  const auto store = process.data_dir() / "store.json";
  std::string large_member;
  {
    auto [file, member] = with_large_list(kLargeCount);
    large_member = std::move(member);
    std::ofstream(process.data_dir() / "edited.json", std::ios::binary) << file;
  }
  std::filesystem::rename(process.data_dir() / "edited.json", store);
  // store_get runs on the main thread, get_api_config on the pool: both
  // sent at once, with another client's call between them.
  const int64_t on_main =
      client->send(Json{{"cmd", "store_get"}, {"args", {{"key", "theme"}}}});
  const int64_t on_pool =
      client->send(Json{{"cmd", "get_api_config"}, {"args", Json::object()}});
  EXPECT_EQ(other->invoke("app_get_version")["ok"], version);
  EXPECT_EQ(client->wait_reply(on_main)["ok"], "dark");
  EXPECT_EQ(client->wait_reply(on_pool)["ok"], kStoredModel);

  const auto aside = store_set_aside_files(process.data_dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(read_file(aside[0]) == "{" + large_member + "}");
  EXPECT_EQ(read_file(store), kSmallSettings.dump());
#if !defined(QUORRIN_UNDER_ASAN)
  EXPECT_LT(peak_growth(process, fresh), 3 * large_member.size());
#endif
}

// A file just past the bound that holds 20,000 small settings beside the
// model settings: the model settings are kept first, whatever their size
// among the others, and the settings set aside are the ones that did not
// fit.
TEST(SettingsBounds, AFilePastTheBoundWithManySmallSettingsKeepsTheModel) {
  std::string file = kSmallSettings.dump();
  file.pop_back();
  for (int i = 0; i < 20'000; ++i) {
    file +=
        ",\"setting-" + std::to_string(100'000 + i) + "\":" + std::to_string(i);
  }
  file += "}";
  ASSERT_GT(file.size(), compat_stubs::kStoreSizeLimit);
  HeadlessProcess process(
      QUORRIN_HEADLESS_BIN, {}, {},
      [&](const HeadlessProcess &p) { put_store(p, file); });
  auto client = process.connect();
  EXPECT_EQ(client->invoke("get_api_config")["ok"], kStoredModel);
  EXPECT_EQ(client->invoke("store_get", {{"key", "theme"}})["ok"], "dark");
  EXPECT_EQ(client->invoke("store_get", {{"key", "setting-100000"}})["ok"], 0);

  // Together the two files hold what the one held.
  const auto aside = store_set_aside_files(process.data_dir());
  ASSERT_EQ(aside.size(), 1u);
  Json together = Json::parse(read_file(process.data_dir() / "store.json"));
  const Json set_aside = Json::parse(read_file(aside[0]));
  EXPECT_FALSE(set_aside.contains("app_config"));
  for (auto it = set_aside.begin(); it != set_aside.end(); ++it) {
    EXPECT_FALSE(together.contains(it.key())) << it.key();
    together[it.key()] = it.value();
  }
  EXPECT_TRUE(together == Json::parse(file));
}

// im_add_qq_instance with names of 1 MB: refused in words, and the stored
// document stays as it was; a name well within the bound is added.
TEST(SettingsBounds, ImInstancesUpToAndPastTheBound) {
  HeadlessProcess process(QUORRIN_HEADLESS_BIN);
  auto client = process.connect();
  const std::string name(compat_stubs::kImConfigSizeLimit / 2, 'n');
  const Json added =
      client->invoke("im_add_qq_instance", {{"name", name}})["ok"];
  ASSERT_EQ(added.value("success", false), true) << added.dump().substr(0, 300);
  const std::string before =
      client->invoke("im_get_config")["ok"]["config"].dump();

  const Json refused = client->invoke(
      "im_add_qq_instance", {{"name", std::string(1 << 20, 'n')}})["ok"];
  EXPECT_EQ(refused.value("success", true), false);
  EXPECT_EQ(refused.value("error", "")
                .rfind("The IM settings would be too large: ", 0),
            0u)
      << refused.dump().substr(0, 300);
  EXPECT_EQ(client->invoke("im_get_config")["ok"]["config"].dump(), before);
}

} // namespace
