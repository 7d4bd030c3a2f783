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
#include <vector>

#include "compat_stubs/im_config.hpp"
#include "compat_stubs/store.hpp"
#include "support/headless_process.hpp"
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

// "0,0,…,0": `count` small numbers.
std::string numbers(std::size_t count) {
  std::string out(2 * count - 1, '0');
  for (std::size_t i = 1; i < out.size(); i += 2) {
    out[i] = ',';
  }
  return out;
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
// is answered.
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
  const std::string largest = "[10," + numbers(kLargestCount - 1) + "]";
  ASSERT_EQ(largest.size() + 8, kLimit);
  RawClient one(process.socket_path());
  ASSERT_GE(one.fd, 0);
  std::string lines =
      R"({"id":1,"cmd":"store_set","args":{"key":"big","value":)" + largest +
      "}}\n" + R"({"id":2,"cmd":"store_set","args":{"key":"past","value":[)" +
      numbers(kPastNumbers) + "]}}\n" +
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

  EXPECT_EQ(read_file(process.data_dir() / "store.json"),
            R"({"big":)" + largest + "}");
  EXPECT_EQ(other->invoke("store_get", {{"key", "big"}})["ok"].size(),
            kLargestCount);
  // The file is full: a new setting is refused until room is given back.
  const Json full =
      other->invoke("store_set", {{"key", "theme"}, {"value", "dark"}});
  EXPECT_EQ(
      full.value("err", "").rfind("The settings file would be too large: ", 0),
      0u)
      << full;
  EXPECT_TRUE(other->invoke("store_remove", {{"key", "big"}}).contains("ok"));
  EXPECT_EQ(
      other->invoke("store_set", {{"key", "theme"}, {"value", "dark"}})["ok"],
      nullptr);
  EXPECT_EQ(read_file(process.data_dir() / "store.json"),
            R"({"theme":"dark"})");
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
