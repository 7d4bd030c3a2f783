// quorrin-headless, the ways in that build values from outside texts (the
// page's calls have their own in the window's tests, the settings file in
// the settings bounds'): one row for each, its worst case sent at once,
// while another driver client calls on, one call after another. Each row
// prints the process's peak growth and the other client's worst call;
// every call of the row is answered, with its value or refused in words,
// and the peak stays under the bound of the values read from outside
// (their budget, their texts and the answers being written) with room to
// spare.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/headless_process.hpp"
#include "support/http_client.hpp"
#include "support/posix_calls.hpp"
#include "support/sanitizer.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing_support::DriverClient;
using testing_support::FakeHttpServer;
using testing_support::ReplyStream;

#if defined(QUORRIN_UNDER_ASAN)
// The same shapes, smaller: under the sanitizer reading and freeing take
// many times longer.
constexpr std::size_t kBodyBytes = std::size_t{6} << 20;
#else
// Under the client's cap of 64 MiB a body.
constexpr std::size_t kBodyBytes = std::size_t{57} << 20;
#endif
// What the process may grow by while any mix of the ways in is served.
[[maybe_unused]] constexpr std::size_t kBoundBytes = std::size_t{768} << 20;
constexpr int kAtOnce = 3;

// A JSON array of numbers of `digits` digits each, `bytes` long at most.
std::string numbers_text(std::size_t bytes, std::size_t digits) {
  const std::string number(digits, '7');
  std::string text = "[";
  text.reserve(bytes);
  while (text.size() + digits + 2 <= bytes) {
    if (text.size() > 1) {
      text.push_back(',');
    }
    text += number;
  }
  text.push_back(']');
  return text;
}

// The answer of a reply with `status` and a body of `body` (written from
// the one text, whatever the number of replies).
void write_reply(ReplyStream &out, int status, const char *type,
                 const std::string &body) {
  out.write("HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " +
            type + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n");
  out.write(body);
}

struct Figures {
  std::size_t peak_growth = 0;
  double other_worst = 0;
  std::size_t other_calls = 0;
};

class WaysIn : public ::testing::Test {
public:
  void TearDown() override {
    client_.reset();
    other_.reset();
    process_.reset();
  }

  // A fresh program; `work` sends the row's calls and checks their
  // answers while the other client calls on.
  Figures measure(const std::function<void()> &work) {
    process_.emplace(QUORRIN_HEADLESS_BIN);
    client_ = process_->connect();
    other_ = process_->connect();
    const Json version = other_->invoke("app_get_version")["ok"];
    const std::size_t before = testing_support::resident_bytes(process_->pid());
    std::atomic<bool> done{false};
    Figures f;
    std::thread others([&] {
      while (!done.load()) {
        const auto t0 = Clock::now();
        const Json reply = other_->invoke("app_get_version");
        f.other_worst =
            std::max(f.other_worst,
                     std::chrono::duration<double>(Clock::now() - t0).count());
        ++f.other_calls;
        EXPECT_EQ(reply["ok"], version) << reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    work();
    done = true;
    others.join();
    const std::size_t peak =
        testing_support::peak_resident_bytes(process_->pid());
    f.peak_growth = peak > before ? peak - before : 0;
    return f;
  }

  // Sends the calls at once on a connection of their own and gives their
  // answers, in the order they came. An answer too long to be worth
  // reading whole is given as what shows its form: its first and last
  // bytes, as {"head", "tail", "bytes"}.
  std::vector<Json> at_once(const std::vector<Json> &calls) {
    const int fd =
        testing_support::connect_unix(process_->socket_path().string());
    EXPECT_GE(fd, 0);
    std::string lines;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Json call = calls[i];
      call["id"] = i;
      lines += call.dump() + "\n";
    }
    EXPECT_TRUE(testing_support::send_all(fd, lines));
    std::vector<Json> replies;
    std::string line;
    std::size_t bytes = 0;
    std::vector<char> chunk(1 << 20);
    while (replies.size() < calls.size()) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        ADD_FAILURE() << "the connection closed";
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        const char c = chunk[static_cast<std::size_t>(i)];
        if (c != '\n') {
          ++bytes;
          line.push_back(c);
          if (line.size() > 4 * kShownBytes) {
            line.erase(kShownBytes, line.size() - 2 * kShownBytes);
          }
          continue;
        }
        if (bytes == line.size()) {
          replies.push_back(Json::parse(line));
        } else {
          replies.push_back(
              Json{{"head", line.substr(0, kShownBytes)},
                   {"tail", line.substr(line.size() - kShownBytes)},
                   {"bytes", bytes}});
        }
        line.clear();
        bytes = 0;
      }
    }
    ::close(fd);
    return replies;
  }
  static constexpr std::size_t kShownBytes = 256;

  std::optional<testing_support::HeadlessProcess> process_;
  std::unique_ptr<DriverClient> client_;
  std::unique_ptr<DriverClient> other_;
};

// An answer of api_fetch or api_stream refused for its size, in words.
bool refused_as_too_large(const Json &ok, int status = 200) {
  return ok.is_object() && ok.value("ok", true) == false &&
         ok.value("error", "").find("too large") != std::string::npos &&
         ok.value("status", 0) == status;
}

TEST_F(WaysIn, EachWayInsWorstCaseIsAnsweredUnderTheBound) {
  testing_support::ScopedEnv env;
  env.clear_proxies(); // the program inherits the environment
  FakeHttpServer server;
  // Numbers that take their whole budget and more once built (a body of
  // them is refused, whatever else is held), and numbers whose values fit
  // it a few at a time.
  const std::string small_numbers = numbers_text(kBodyBytes, 1);
  const std::string long_numbers = numbers_text(kBodyBytes, 8);
  const std::string text_body(kBodyBytes, 'e');

  struct Row {
    const char *name;
    std::function<void(WaysIn &)> work;
  };
  const auto fetches = [&](const std::string &body) {
    return [&server, &body](WaysIn &t) {
      std::vector<Json> calls;
      for (int i = 0; i < kAtOnce; ++i) {
        server.push_stream([&body](ReplyStream &out) {
          write_reply(out, 200, "application/json", body);
        });
        calls.push_back(Json{
            {"cmd", "api_fetch"},
            {"args", {{"url", server.base_url() + "/" + std::to_string(i)}}}});
      }
      int answered = 0;
      for (const Json &reply : t.at_once(calls)) {
        if (reply.contains("head")) {
          // {"id":N,"ok":{"data":[7777,...],"ok":true,"status":200}}
          ++answered;
          const std::string head = reply["head"];
          const std::string tail = reply["tail"];
          EXPECT_NE(head.find(R"(,"ok":{"data":[)"), std::string::npos) << head;
          EXPECT_TRUE(tail.ends_with(R"(],"ok":true,"status":200}})")) << tail;
        } else {
          EXPECT_TRUE(refused_as_too_large(reply["ok"]))
              << reply.dump().substr(0, 300);
        }
      }
      std::printf("    %d of %d answered with their value\n", answered,
                  kAtOnce);
    };
  };
  const Row rows[] = {
      {"three api_fetch replies at once, each a JSON body of small numbers",
       fetches(small_numbers)},
      {"three api_fetch replies at once, each a JSON body of long numbers",
       fetches(long_numbers)},
      {"three api_stream answers at once, each an error body",
       [&](WaysIn &t) {
         std::vector<Json> calls;
         for (int i = 0; i < kAtOnce; ++i) {
           server.push_stream([&](ReplyStream &out) {
             write_reply(out, 500, "text/plain", text_body);
           });
           calls.push_back(
               Json{{"cmd", "api_stream"},
                    {"args",
                     {{"requestId", "s" + std::to_string(i)},
                      {"url", server.base_url() + "/s" + std::to_string(i)}}}});
         }
         for (const Json &reply : t.at_once(calls)) {
           if (reply.contains("head")) {
             // {"id":N,"ok":{"error":"eee...","ok":false,"status":500}}
             EXPECT_NE(reply["head"].get<std::string>().find(
                           R"(,"ok":{"error":"eeee)"),
                       std::string::npos)
                 << reply;
             EXPECT_TRUE(reply["tail"].get<std::string>().ends_with(
                 R"(eeee","ok":false,"status":500}})"))
                 << reply;
           } else {
             EXPECT_TRUE(refused_as_too_large(reply["ok"], 500))
                 << reply.dump().substr(0, 300);
           }
         }
       }},
      {"bridge bodies of the most values a body holds, many at once",
       [&](WaysIn &t) {
         const Json config =
             t.client_->invoke("mcp_refresh_bridge")["ok"]["config"];
         const std::string url = config.value("callbackUrl", "");
         const std::string prefix = "http://127.0.0.1:";
         ASSERT_TRUE(url.starts_with(prefix)) << config;
         const auto port =
             static_cast<uint16_t>(std::stoi(url.substr(prefix.size())));
         // Just under the values a body may hold, close to its 2 MiB.
         std::string args = "[";
         for (int i = 0; i < 99'000; ++i) {
           args += i ? ",\"abcdefghijklmnopq\"" : "\"abcdefghijklmnopq\"";
         }
         args += "]";
         const std::string body =
             R"({"tool_name":"none","arguments":)" + args + "}";
         std::vector<std::thread> senders;
         std::atomic<int> answered{0};
         for (int i = 0; i < 16; ++i) {
           senders.emplace_back([&] {
             testing_support::HttpRequest r;
             r.method = "POST";
             r.target = "/mcp/execute";
             r.headers = {{"Content-Type", "application/json"},
                          {"x-mcp-bridge-secret", config.value("secret", "")}};
             r.body = body;
             const auto reply = testing_support::http_request(port, r);
             if (reply.status != 0 && !reply.body.empty()) {
               ++answered;
             }
           });
         }
         for (auto &s : senders) {
           s.join();
         }
         EXPECT_EQ(answered.load(), 16);
       }},
      {"driver lines: four arrays left open at once, two ended by a line "
       "feed and two by a half close",
       [&](WaysIn &t) {
         // Each is refused in words (its array never closes), and its
         // connection answers that before it ends.
         const std::string open_array =
             R"({"id":1,"cmd":"app_get_version","args":{"v":)" +
             small_numbers.substr(0, small_numbers.size() - 1);
         std::vector<std::thread> senders;
         std::atomic<int> refused{0};
         for (int i = 0; i < 4; ++i) {
           senders.emplace_back([&, half_close = i % 2 == 1] {
             const int fd = testing_support::connect_unix(
                 t.process_->socket_path().string());
             ASSERT_GE(fd, 0);
             EXPECT_TRUE(testing_support::send_all(fd, open_array));
             if (half_close) {
               ::shutdown(fd, SHUT_WR);
             } else {
               EXPECT_TRUE(testing_support::send_all(fd, "\n"));
             }
             std::string answer;
             char c = 0;
             while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
               answer.push_back(c);
             }
             ::close(fd);
             const Json reply = Json::parse(answer, nullptr, false);
             // A line that is no JSON is answered without its id.
             if (reply.value("err", "").rfind("invalid JSON: ", 0) == 0) {
               ++refused;
             } else {
               ADD_FAILURE() << answer.substr(0, 200);
             }
           });
         }
         for (auto &s : senders) {
           s.join();
         }
         EXPECT_EQ(refused.load(), 4);
       }},
      {"chooser answers: one list of paths as long as a body",
       [&](WaysIn &t) {
         std::string line = R"({"id":1,"driver":"chooser","answer":[)";
         line.reserve(kBodyBytes + 64);
         for (int i = 0; line.size() + 24 < kBodyBytes; ++i) {
           line += (i ? ",\"/tmp/chosen/" : "\"/tmp/chosen/") +
                   std::to_string(i) + '"';
         }
         line += "]}";
         t.client_->send_line(line);
         EXPECT_EQ(t.client_->wait_reply(1),
                   (Json{{"id", 1}, {"ok", nullptr}}));
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::printf("[ %s ]\n", row.name);
    const Figures f = measure([&] { row.work(*this); });
    std::printf("    peak growth %zu MiB; another client's calls: %zu, "
                "worst %.3f s\n",
                f.peak_growth >> 20, f.other_calls, f.other_worst);
    std::fflush(stdout);
#if !defined(QUORRIN_UNDER_ASAN)
    // (The sanitizer's allocator keeps freed memory aside: not measured.)
    EXPECT_LT(f.peak_growth, kBoundBytes);
#endif
    EXPECT_GE(f.other_calls, 1u);
    TearDown();
  }
}

} // namespace
