// api_stream of quorrin-headless at scale, driven from outside through its
// driver socket against a local server that trickles.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/stream_loop.hpp"
#include "support/headless_process.hpp"
#include "support/posix_calls.hpp"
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
// kMostStreams, one fewer than a client process's share of the cap (the
// test is one process, and keeps a stream for its last client), and two
// descriptors each (the server's side is in this process) beside a
// reserve of 512.
std::size_t streams_for(uint64_t limit) {
  const std::size_t share =
      http::stream_share_for(http::stream_limit_for(limit));
  const uint64_t pairs = limit > 1024 ? (limit - 512) / 2 : limit / 4;
  return std::max<std::size_t>(
      1, std::min<std::size_t>(
             {kMostStreams, share - 1, static_cast<std::size_t>(pairs)}));
}

// Thousands of open streams (as many as the descriptor limit allows) take
// neither the descriptors nor the threads that other commands need: a
// store_set is stored, a new driver client is answered and opens a stream
// of its own, and the process keeps a few threads, not one per stream. The
// streams come from several connections of this one client process.
TEST(ApiStreamAtScale, ThousandsOfOpenStreamsLeaveRoomForTheRest) {
  // The headless process inherits the raised limit and raises its own to
  // the same hard limit; its cap on open streams follows from it.
  const uint64_t limit = raise_own_descriptor_limit();
  ASSERT_GT(limit, 0u);
  const std::size_t streams = streams_for(limit);
  constexpr std::size_t kConnections = 4;
  TrickleServer server;
  HeadlessProcess process(QUORRIN_HEADLESS_BIN, without_proxies());
  std::vector<std::unique_ptr<testing_support::DriverClient>> clients;
  std::vector<std::pair<std::size_t, int64_t>> sent; // client, id
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.push_back(process.connect());
  }
  for (std::size_t i = 0; i < streams; ++i) {
    const std::size_t client = i % kConnections;
    sent.emplace_back(client, clients[client]->send(
                                  Json{{"cmd", "api_stream"},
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
  EXPECT_EQ(clients[(streams - 1) % kConnections]->wait_event(
                "api_stream_data_t" + std::to_string(streams - 1)),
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

// Runs in a child process of this one (another client process of the
// driver): connects to the driver socket, sends `line` (a request with id
// 1) and gives back the reply line, or an empty text. The child only
// calls the system: nothing it does can wait on this process's threads.
std::string reply_from_another_process(const std::string &socket_path,
                                       const std::string &line) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const int fd = testing_support::connect_unix(socket_path);
    if (fd < 0 || !testing_support::send_all(fd, line)) {
      ::_exit(1);
    }
    // Every event of every stream reaches this connection too: lines are
    // read and dropped until the reply.
    static char buffer[1 << 16];
    static const char kReply[] = "{\"id\":1,";
    std::size_t used = 0;
    for (;;) {
      const ssize_t got = ::read(fd, buffer + used, sizeof(buffer) - used);
      if (got <= 0) {
        ::_exit(1);
      }
      used += static_cast<std::size_t>(got);
      char *start = buffer;
      while (char *end = static_cast<char *>(
                 ::memchr(start, '\n', used - (start - buffer)))) {
        if (::strncmp(start, kReply, sizeof(kReply) - 1) == 0) {
          (void)!::write(pipe_fds[1], start, end - start);
          ::_exit(0);
        }
        start = end + 1;
      }
      used -= static_cast<std::size_t>(start - buffer);
      ::memmove(buffer, start, used);
      if (used == sizeof(buffer)) {
        used = 0; // a line past the buffer is not the reply
      }
    }
  }
  ::close(pipe_fds[1]);
  std::string reply;
  if (pid > 0) {
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], chunk, sizeof(chunk))) > 0) {
      reply.append(chunk, static_cast<std::size_t>(got));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pipe_fds[0]);
  return reply;
}

// A share of the stream cap belongs to a client process, not to one of
// its connections: under a descriptor limit of 256 (a cap of 64 streams, a
// share of 16) one process with four connections holds one share, spread
// over them or not, and a stream past it is refused on every connection of
// that process, a new one too; another process still opens a stream.
TEST(ApiStreamShares, AShareBelongsToTheClientProcess) {
  constexpr uint64_t kDescriptors = 256;
  const std::size_t share =
      http::stream_share_for(http::stream_limit_for(kDescriptors));
  TrickleServer server;
  HeadlessProcess process("/usr/bin/prlimit", without_proxies(),
                          {"--nofile=" + std::to_string(kDescriptors) + ":" +
                               std::to_string(kDescriptors),
                           QUORRIN_HEADLESS_BIN});
  std::vector<std::unique_ptr<testing_support::DriverClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(process.connect());
  }
  const auto open_stream = [&](testing_support::DriverClient &client,
                               const std::string &id) {
    return client.invoke(
        "api_stream",
        {{"requestId", id}, {"url", server.url()}, {"method", "GET"}});
  };
  for (std::size_t i = 0; i < share; ++i) {
    const Json reply =
        open_stream(*clients[i % clients.size()], "p" + std::to_string(i));
    ASSERT_EQ(reply.value("ok", Json()), (Json{{"ok", true}, {"status", 200}}))
        << "stream " << i << ": " << reply;
  }
  const Json past_share = {{"error", http::too_many_caller_streams_text(share)},
                           {"ok", false},
                           {"status", 0}};
  clients.push_back(process.connect());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    EXPECT_EQ(open_stream(*clients[i], "past" + std::to_string(i))
                  .value("ok", Json()),
              past_share);
  }

  const std::string reply = reply_from_another_process(
      process.socket_path().string(),
      Json{{"id", 1},
           {"cmd", "api_stream"},
           {"args",
            {{"requestId", "p0"}, {"url", server.url()}, {"method", "GET"}}}}
              .dump() +
          "\n");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(Json::parse(reply).value("ok", Json()),
            (Json{{"ok", true}, {"status", 200}}))
      << reply;
}

} // namespace
