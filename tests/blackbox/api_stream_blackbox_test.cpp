// api_stream of quorrin-headless at scale, driven from outside through its
// driver socket against a local server that trickles.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/stream_loop.hpp"
#include "support/fake_http_server.hpp"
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

// The lines a child process of this one reads from a socket, in a fixed
// buffer: it calls only the system.
struct ChildLines {
  int fd;
  std::size_t used = 0;

  // Reads once and hands each whole line read (with its newline) to
  // `on_line(start, size)`; false at the end of the stream or on an error.
  // A line past the buffer is dropped.
  template <class OnLine> bool read(OnLine &&on_line) {
    static char buffer[1 << 16];
    const ssize_t got = ::read(fd, buffer + used, sizeof(buffer) - used);
    if (got <= 0) {
      return false;
    }
    used += static_cast<std::size_t>(got);
    char *start = buffer;
    while (char *end = static_cast<char *>(
               ::memchr(start, '\n', used - (start - buffer)))) {
      on_line(start, static_cast<std::size_t>(end - start + 1));
      start = end + 1;
    }
    used -= static_cast<std::size_t>(start - buffer);
    ::memmove(buffer, start, used);
    if (used == sizeof(buffer)) {
      used = 0;
    }
    return true;
  }
};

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
    // Events may come before the reply: lines are read and dropped until
    // the reply.
    static const char kReply[] = "{\"id\":1,";
    ChildLines lines{fd};
    while (lines.read([&](const char *line, std::size_t size) {
      if (::strncmp(line, kReply, sizeof(kReply) - 1) == 0) {
        (void)!::write(pipe_fds[1], line, size - 1);
        ::_exit(0);
      }
    })) {
    }
    ::_exit(1);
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

// Runs in a child process of this one (another client process of the
// driver): connects to the driver socket, sends `open` and relays every
// line it reads to `report`. Once it has read the line that starts with
// `cancel_after`, it sends `cancel`; each byte that comes on `control`
// makes it send `ping`; the end of `control` ends it. The child only calls
// the system: nothing it does can wait on this process's threads.
pid_t relay_in_another_process(const std::string &socket_path,
                               const std::string &open,
                               const std::string &cancel_after,
                               const std::string &cancel,
                               const std::string &ping, int report[2],
                               int control[2]) {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  ::close(report[0]);
  ::close(control[1]);
  const int fd = testing_support::connect_unix(socket_path);
  if (fd < 0 || !testing_support::send_all(fd, open)) {
    ::_exit(1);
  }
  ChildLines lines{fd};
  bool cancelled = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {control[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    if (fds[1].revents != 0) {
      char byte = 0;
      if (::read(control[0], &byte, 1) != 1) {
        ::_exit(0);
      }
      (void)testing_support::send_all(fd, ping);
    }
    if (fds[0].revents == 0) {
      continue;
    }
    const bool more = lines.read([&](const char *line, std::size_t size) {
      (void)!::write(report[1], line, size);
      if (!cancelled &&
          ::strncmp(line, cancel_after.data(), cancel_after.size()) == 0) {
        cancelled = true;
        (void)testing_support::send_all(fd, cancel);
      }
    });
    if (!more) {
      ::_exit(1);
    }
  }
}

// The api_stream_ events among `lines`, as {"event", "payload"}.
std::vector<Json> stream_events(const std::vector<Json> &lines) {
  std::vector<Json> events;
  for (const auto &line : lines) {
    if (line.contains("event") &&
        line["event"].get<std::string>().rfind("api_stream_", 0) == 0) {
      events.push_back(line);
    }
  }
  return events;
}

// Reads lines from `fd` into `lines` until one satisfies `done`; false
// when the pipe ends or nothing comes for a minute.
template <class Done>
bool read_lines_until(int fd, std::string &pending, std::vector<Json> &lines,
                      Done done) {
  for (;;) {
    for (auto end = pending.find('\n'); end != std::string::npos;
         end = pending.find('\n')) {
      lines.push_back(Json::parse(pending.substr(0, end), nullptr, false));
      pending.erase(0, end + 1);
      if (done(lines.back())) {
        return true;
      }
    }
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 60'000) <= 0) {
      return false;
    }
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got <= 0) {
      return false;
    }
    pending.append(chunk, static_cast<std::size_t>(got));
  }
}

// Two client processes open a stream under the same requestId: each
// stream's events (data, done, abort) reach only the connection that opened
// it. A's stream sends "XXXX" and ends; B's sends "YYYY" and is cancelled by
// B while A's still runs.
TEST(ApiStreamCallers, NoEventOfOneProcessesStreamReachesAnother) {
  testing_support::ScopedEnv env;
  env.clear_proxies();
  testing_support::FakeHttpServer server;
  testing_support::Gate finish_a;
  struct Open {
    testing_support::Gate &gate;
    ~Open() { gate.open(); }
  } finish_at_end{finish_a};
  server.push_stream([&](testing_support::ReplyStream &out) {
    out.chunked_head(200);
    out.chunk("XXXX");
    finish_a.wait();
    out.end_chunks();
  });
  server.push_stream([](testing_support::ReplyStream &out) {
    out.chunked_head(200);
    out.chunk("YYYY");
    out.wait_for_close();
  });
  HeadlessProcess process(QUORRIN_HEADLESS_BIN, without_proxies());
  auto a = process.connect();
  const Json opened = {{"ok", true}, {"status", 200}};
  ASSERT_EQ(a->invoke("api_stream", {{"requestId", "s"},
                                     {"url", server.base_url() + "/a"},
                                     {"method", "GET"}})
                .value("ok", Json()),
            opened);
  EXPECT_EQ(a->wait_event("api_stream_data_s"), "XXXX");

  const std::string open_b = Json{{"id", 1},
                                  {"cmd", "api_stream"},
                                  {"args",
                                   {{"requestId", "s"},
                                    {"url", server.base_url() + "/b"},
                                    {"method", "GET"}}}}
                                 .dump() +
                             "\n";
  const std::string cancel_b = Json{{"id", 2},
                                    {"cmd", "api_cancel_stream"},
                                    {"args", {{"requestId", "s"}}}}
                                   .dump() +
                               "\n";
  const std::string ping =
      Json{{"id", 3}, {"cmd", "app_get_version"}}.dump() + "\n";
  int report[2];
  int control[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(control), 0);
  const pid_t child = relay_in_another_process(
      process.socket_path().string(), open_b, R"({"event":"api_stream_data_s")",
      cancel_b, ping, report, control);
  ::close(report[1]);
  ::close(control[0]);
  struct Child {
    pid_t pid;
    int report;
    int control;
    ~Child() {
      ::close(control);
      ::close(report);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } child_at_end{child, report[0], control[1]};
  ASSERT_GT(child, 0);

  std::string pending;
  std::vector<Json> b_lines;
  const auto is_reply = [](int id) {
    return [id](const Json &line) { return line.value("id", Json()) == id; };
  };
  // The open's reply and the cancel's abort come in either order: the
  // stream's events may pass the reply that its open call makes.
  ASSERT_TRUE(read_lines_until(report[0], pending, b_lines, is_reply(1)));
  EXPECT_EQ(b_lines.back().value("ok", Json()), opened);
  const auto is_abort = [](const Json &l) {
    return l.value("event", Json()) == "api_stream_abort_s";
  };
  if (std::none_of(b_lines.begin(), b_lines.end(), is_abort)) {
    ASSERT_TRUE(read_lines_until(report[0], pending, b_lines, is_abort))
        << Json(b_lines).dump();
  }
  // A's stream still runs; it ends now.
  finish_a.open();
  EXPECT_EQ(a->wait_event("api_stream_done_s"), (Json{{"requestId", "s"}}));
  // Whatever went to B before its next reply is in its lines by then.
  ASSERT_EQ(::write(control[1], "p", 1), 1);
  ASSERT_TRUE(read_lines_until(report[0], pending, b_lines, is_reply(3)));
  // And whatever went to A before its next reply.
  EXPECT_TRUE(a->invoke("app_get_version").contains("ok"));

  std::vector<Json> a_lines;
  for (auto &event : a->take_events()) {
    a_lines.push_back(event);
  }
  // A took its data event already.
  EXPECT_EQ(stream_events(a_lines), (std::vector<Json>{}));
  EXPECT_EQ(
      stream_events(b_lines),
      (std::vector<Json>{{{"event", "api_stream_data_s"}, {"payload", "YYYY"}},
                         {{"event", "api_stream_abort_s"},
                          {"payload", {{"requestId", "s"}}}}}));
}

} // namespace
