// api_stream of quorrin-headless at scale, driven from outside through its
// driver socket against a local server that trickles.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/stream_loop.hpp"
#include "support/headless_process.hpp"
#include "support/proxy_env.hpp"
#include "support/sanitizer.hpp"
#include "support/sync.hpp"
#include "support/trickle_server.hpp"

namespace {

using testing_support::HeadlessProcess;
using testing_support::TrickleServer;
using testing_support::without_proxies;
using Json = nlohmann::json;

#if defined(QUORRIN_UNDER_ASAN)
constexpr std::size_t kMostStreams = 300;
#else
constexpr std::size_t kMostStreams = 3000;
#endif
// Threads of the process at most while every stream is open: the pools, the
// waiting lane (up to 64) and the stream loop, never a thread per stream.
constexpr long kMostThreads = 200;

// The "Threads:" line of /proc/<pid>/status.
long thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::stol(line.substr(8));
    }
  }
  return -1;
}

// Raises this process's soft descriptor limit to its hard one (the server
// side of every stream is here); gives the limit in force.
uint64_t raise_own_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The streams the test opens under a descriptor limit: at most
// kMostStreams, three quarters of the process's cap (the rest stays for
// others), and two descriptors each (the server's side is in this process)
// beside a reserve of 512.
std::size_t streams_for(uint64_t limit) {
  const std::size_t cap = http::stream_limit_for(limit);
  const uint64_t pairs = limit > 1024 ? (limit - 512) / 2 : limit / 4;
  return std::max<std::size_t>(
      1, std::min<std::size_t>(
             {kMostStreams, cap * 3 / 4, static_cast<std::size_t>(pairs)}));
}

// Thousands of open streams (as many as the descriptor limit allows) take
// neither the descriptors nor the threads that other commands need: a
// store_set is stored, a new driver client is answered and opens a stream
// of its own, and the process keeps a few threads, not one per stream. One
// client holds at most its share of the cap, so the streams come from
// several clients.
TEST(ApiStreamAtScale, ThousandsOfOpenStreamsLeaveRoomForTheRest) {
  // The headless process inherits the raised limit and raises its own to
  // the same hard limit; its cap on open streams follows from it.
  const uint64_t limit = raise_own_descriptor_limit();
  ASSERT_GT(limit, 0u);
  const std::size_t streams = streams_for(limit);
  const std::size_t share =
      http::stream_share_for(http::stream_limit_for(limit));
  TrickleServer server;
  HeadlessProcess process(QUORRIN_HEADLESS_BIN, without_proxies());
  std::vector<std::unique_ptr<testing_support::DriverClient>> clients;
  std::vector<std::pair<std::size_t, int64_t>> sent; // client, id
  for (std::size_t i = 0; i < streams; ++i) {
    if (i % share == 0) {
      clients.push_back(process.connect());
    }
    sent.emplace_back(
        clients.size() - 1,
        clients.back()->send(Json{{"cmd", "api_stream"},
                                  {"args",
                                   {{"requestId", "t" + std::to_string(i)},
                                    {"url", server.url()},
                                    {"method", "GET"}}}}));
  }
  for (std::size_t i = 0; i < streams; ++i) {
    const Json reply = clients[sent[i].first]->wait_reply(sent[i].second);
    ASSERT_EQ(reply.value("ok", Json()), (Json{{"ok", true}, {"status", 200}}))
        << "stream " << i << ": " << reply;
  }
  ASSERT_TRUE(testing_support::poll_until([&] {
    return server.open_streams() == streams;
  })) << server.open_streams();
  // The last stream's body comes through while all are open.
  EXPECT_EQ(clients.back()->wait_event("api_stream_data_t" +
                                       std::to_string(streams - 1)),
            ".");

  const long threads = thread_count(process.pid());
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, kMostThreads);

  const Json stored = clients.front()->invoke(
      "store_set", {{"key", "streams"}, {"value", {{"open", streams}}}});
  EXPECT_TRUE(stored.contains("ok")) << stored;
  auto other = process.connect();
  const Json version = other->invoke("app_get_version");
  EXPECT_TRUE(version.contains("ok")) << version;
  EXPECT_EQ(
      other->invoke("store_get", {{"key", "streams"}}).value("ok", Json()),
      (Json{{"open", streams}}));
  EXPECT_EQ(other
                ->invoke("api_stream", {{"requestId", "other"},
                                        {"url", server.url()},
                                        {"method", "GET"}})
                .value("ok", Json()),
            (Json{{"ok", true}, {"status", 200}}));

  // Every stream is still open: none was dropped to make room.
  EXPECT_TRUE(testing_support::poll_until([&] {
    return server.open_streams() == streams + 1;
  })) << server.open_streams();
}

} // namespace
