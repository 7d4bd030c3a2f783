// Two clients of a fresh quorrin-headless, for tests of a large call that
// waits in its client's queue on the waiting lane: the client fills its
// share of the lane with fetches that hang, so what it sends next waits
// behind them, while the other client's calls go on. Also the line of many
// numbers such a call carries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/headless_process.hpp"
#include "support/sync.hpp"

namespace testing_support {

// "[0,0,...,0]": `count` small numbers.
inline std::string many_numbers(std::size_t count) {
  std::string numbers(2 * count + 1, '0');
  numbers.front() = '[';
  numbers.back() = ']';
  for (std::size_t i = 2; i + 1 < numbers.size(); i += 2) {
    numbers[i] = ',';
  }
  return numbers;
}

// A line of `cmd` whose arguments are `args` with `key` set to `count`
// small numbers (written straight into the text: no value of them is built
// here).
inline std::string line_with_many_numbers(const nlohmann::json &id,
                                          const std::string &cmd,
                                          nlohmann::json args,
                                          const std::string &key,
                                          std::size_t count) {
  args[key] = "@";
  std::string line =
      nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
  const auto at = line.find("\"@\"");
  line.replace(at, 3, many_numbers(count));
  return line;
}

// A safety limit against a hung process, not a measurement.
inline bool before_the_limit(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start < std::chrono::seconds(120);
}

// The members are public: table rows reach them through a reference.
class LaneClients : public ::testing::Test {
public:
  using Json = nlohmann::json;

  // How many calls one client runs on the waiting lane at a time.
  static constexpr std::size_t kShare = 16;

  // A fresh program and two clients; the fake server hangs the next kShare
  // requests until they are closed.
  void start() {
    stop();
    env_.clear_proxies(); // the program inherits the environment
    for (std::size_t i = 0; i < kShare; ++i) {
      silent_.push_stream([](ReplyStream &out) { out.wait_for_close(); });
    }
    process_.emplace(QUORRIN_HEADLESS_BIN);
    client_ = process_->connect();
    other_ = process_->connect();
    version_ = other_->invoke("app_get_version")["ok"];
  }
  void stop() {
    client_.reset();
    other_.reset();
    process_.reset();
  }
  void TearDown() override { stop(); }

  std::size_t resident() { return resident_bytes(process_->pid()); }

  // The client takes its whole share of the waiting lane with fetches that
  // hang (the server has them all); what it sends next waits behind them.
  void fill_the_share() {
    const std::size_t before = silent_.requests().size();
    for (std::size_t i = 0; i < kShare; ++i) {
      client_->send(
          Json{{"cmd", "api_fetch"},
               {"args",
                {{"url", silent_.base_url() + "/hang" + std::to_string(i)}}}});
    }
    ASSERT_TRUE(poll_until(
        [&] { return silent_.requests().size() == before + kShare; }));
  }

  // Sends the lines, then a short call, and waits for its answer: the
  // client's calls run in order, so the lines have been dispatched (and
  // wait in the queue, none of them at the server) by then.
  void queue(const std::vector<std::string> &lines) {
    const std::size_t requests = silent_.requests().size();
    for (const auto &line : lines) {
      client_->send_line(line);
    }
    // Parsing the long lines may take a while on a busy machine: a safety
    // limit longer than the client's own.
    const int64_t id = client_->send(
        Json{{"cmd", "app_get_version"}, {"args", Json::object()}});
    const std::string key = Json(id).dump();
    ASSERT_TRUE(holds_within(std::chrono::minutes(2), [&] {
      const auto seen = client_->reply_order();
      return std::find(seen.begin(), seen.end(), key) != seen.end();
    })) << "the lines were never dispatched";
    const Json reply = client_->wait_reply(id);
    ASSERT_EQ(reply["ok"], version_) << reply;
    EXPECT_EQ(silent_.requests().size(), requests);
  }

  ScopedEnv env_;
  FakeHttpServer silent_;
  std::optional<HeadlessProcess> process_;
  std::unique_ptr<DriverClient> client_;
  std::unique_ptr<DriverClient> other_;
  Json version_;
};

} // namespace testing_support
