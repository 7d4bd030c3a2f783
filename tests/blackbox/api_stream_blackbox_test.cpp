// api_stream of quorrin-headless at scale, driven from outside through its
// driver socket against a local server that trickles.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <string>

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
constexpr std::size_t kStreams = 300;
#else
constexpr std::size_t kStreams = 3000;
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

// Thousands of open streams take neither the descriptors nor the threads
// that other commands need: a store_set is stored, a new driver client is
// answered, and the process keeps a few threads, not one per stream.
TEST(ApiStreamAtScale, ThousandsOfOpenStreamsLeaveRoomForTheRest) {
  // The headless process inherits the raised limit and raises its own to
  // the same hard limit; its cap on open streams follows from it.
  const uint64_t limit = raise_own_descriptor_limit();
  if (limit < 2 * kStreams + 512 || http::stream_limit_for(limit) < kStreams) {
    GTEST_SKIP() << "the descriptor limit " << limit << " is too low for "
                 << kStreams << " streams";
  }
  TrickleServer server;
  HeadlessProcess process(QUORRIN_HEADLESS_BIN, without_proxies());
  auto client = process.connect();

  std::vector<int64_t> ids;
  for (std::size_t i = 0; i < kStreams; ++i) {
    ids.push_back(client->send(Json{{"cmd", "api_stream"},
                                    {"args",
                                     {{"requestId", "t" + std::to_string(i)},
                                      {"url", server.url()},
                                      {"method", "GET"}}}}));
  }
  for (std::size_t i = 0; i < kStreams; ++i) {
    const Json reply = client->wait_reply(ids[i]);
    ASSERT_EQ(reply.value("ok", Json()), (Json{{"ok", true}, {"status", 200}}))
        << "stream " << i << ": " << reply;
  }
  ASSERT_TRUE(testing_support::poll_until([&] {
    return server.open_streams() == kStreams;
  })) << server.open_streams();
  // The last stream's body comes through while all are open.
  EXPECT_EQ(
      client->wait_event("api_stream_data_t" + std::to_string(kStreams - 1)),
      ".");

  const long threads = thread_count(process.pid());
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, kMostThreads);

  const Json stored = client->invoke(
      "store_set", {{"key", "streams"}, {"value", {{"open", kStreams}}}});
  EXPECT_TRUE(stored.contains("ok")) << stored;
  auto other = process.connect();
  const Json version = other->invoke("app_get_version");
  EXPECT_TRUE(version.contains("ok")) << version;
  EXPECT_EQ(
      other->invoke("store_get", {{"key", "streams"}}).value("ok", Json()),
      (Json{{"open", kStreams}}));

  // Every stream is still open: none was dropped to make room.
  EXPECT_EQ(server.open_streams(), kStreams);
}

} // namespace
