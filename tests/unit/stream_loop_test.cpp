// Streams on the shared loop against a local server: what each stream is
// told, in order, and the cap on open streams.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/stream_loop.hpp"
#include "support/fake_http_server.hpp"
#include "support/sync.hpp"

namespace {

using http::StreamEnd;
using http::StreamLoop;
using testing_support::FakeHttpServer;
using testing_support::poll_until;
using testing_support::RecordedRequest;
using testing_support::ReplyStream;
using testing_support::ScriptedReply;

// What one stream was told, as "head:200", "data:...", "end:completed",
// "end:cancelled" or "end:error" texts in order.
class Recorder {
public:
  http::StreamHooks hooks() {
    http::StreamHooks h;
    h.on_head = [this](const http::ResponseHead &head) {
      record("head:" + std::to_string(head.status));
    };
    h.on_data = [this](std::string_view piece) {
      record("data:" + std::string(piece));
      return true;
    };
    return h;
  }
  http::StreamEndHook on_end() {
    return [this](util::Result<StreamEnd> end) {
      if (!end) {
        error_ = end.error();
      }
      record(!end                           ? "end:error"
             : *end == StreamEnd::Completed ? "end:completed"
                                            : "end:cancelled");
    };
  }
  // Gives the request this recorder's token, which cancel() cancels.
  http::Request request(http::Request r) const {
    r.cancel = token_;
    return r;
  }
  void cancel() const { token_.cancel(); }

  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string &prefix) const {
    std::size_t n = 0;
    for (const auto &s : seen()) {
      n += s.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }
  bool wait_for(const std::string &prefix, std::size_t n = 1) const {
    return poll_until([&] { return count(prefix) >= n; });
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

private:
  void record(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(what));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::string error_;
  const util::CancelToken token_ = util::CancelToken::make();
};

class StreamLoopTest : public ::testing::Test {
protected:
  void SetUp() override { env_.clear_proxies(); }

  http::Request get(const std::string &path) {
    http::Request r;
    r.url = server_.base_url() + path;
    return r;
  }
  util::Status add(const http::Request &request, Recorder &recorder) {
    return loop_->add(recorder.request(request), recorder.hooks(),
                      recorder.on_end());
  }
  // Ends the loop (its thread is joined): nothing can be told afterwards.
  void end_loop() { loop_.reset(); }

  testing_support::ScopedEnv env_;
  FakeHttpServer server_;
  std::unique_ptr<StreamLoop> loop_ = std::make_unique<StreamLoop>(8);
};

// Each case's stream is told its head and pieces in order, then its end
// exactly once (the loop is ended before the count is taken).
TEST_F(StreamLoopTest, PiecesInOrderThenOneEnd) {
  // /hop redirects to /body, which answers in three pieces; the server
  // writes each piece once the one before has been delivered.
  std::vector<std::unique_ptr<Recorder>> recorders;
  struct Case {
    const char *what;
    std::function<void(Recorder &)> script;
    std::string path;
    std::vector<std::string> expected;
  };
  const auto pieces = [this](Recorder &r) {
    server_.push_stream([&r](ReplyStream &out) {
      out.chunked_head(200);
      out.chunk("one");
      r.wait_for("data:", 1);
      out.chunk("two");
      r.wait_for("data:", 2);
      out.chunk("three");
      r.wait_for("data:", 3);
      out.end_chunks();
    });
  };
  const Case cases[] = {
      {"three pieces",
       pieces,
       "/body",
       {"head:200", "data:one", "data:two", "data:three", "end:completed"}},
      {"after a redirect",
       [&](Recorder &r) {
         ScriptedReply moved;
         moved.status = 302;
         moved.headers = {{"location", "/body"}};
         server_.push(moved);
         pieces(r);
       },
       "/hop",
       {"head:200", "data:one", "data:two", "data:three", "end:completed"}},
      {"broken mid-body",
       [&](Recorder &r) {
         server_.push_stream([&r](ReplyStream &out) {
           out.chunked_head(200);
           out.chunk("first");
           r.wait_for("data:", 1);
           // The connection closes without the last chunk.
         });
       },
       "/",
       {"head:200", "data:first", "end:error"}},
      {"cancelled while the server is silent",
       [&](Recorder &r) {
         server_.push_stream([&r](ReplyStream &out) {
           out.chunked_head(200);
           out.chunk("before");
           r.wait_for("data:", 1);
           r.cancel();
           out.wait_for_close();
         });
       },
       "/",
       {"head:200", "data:before", "end:cancelled"}},
      {"cancelled before the head",
       [&](Recorder &r) {
         server_.push_stream([&r](ReplyStream &out) {
           r.cancel();
           out.wait_for_close();
         });
       },
       "/",
       {"end:cancelled"}},
      {"status outside 2xx",
       [&](Recorder &) {
         ScriptedReply gone;
         gone.status = 404;
         gone.body = "gone";
         server_.push(gone);
       },
       "/",
       {"head:404", "data:gone", "end:completed"}},
  };
  for (const auto &c : cases) {
    recorders.push_back(std::make_unique<Recorder>());
    Recorder &r = *recorders.back();
    c.script(r);
    ASSERT_TRUE(add(get(c.path), r)) << c.what;
    ASSERT_TRUE(r.wait_for("end:")) << c.what;
  }
  EXPECT_TRUE(poll_until([&] { return loop_->open_streams() == 0; }));
  end_loop();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(recorders[i]->seen(), cases[i].expected);
  }
  EXPECT_FALSE(recorders[2]->error().empty());
}

TEST_F(StreamLoopTest, RequestsThatDoNotStart) {
  std::string refused_url;
  {
    FakeHttpServer gone;
    refused_url = gone.base_url() + "/";
  }
  // Refused: the stream starts and ends with an error, nothing else.
  Recorder refused;
  http::Request request;
  request.url = refused_url;
  ASSERT_TRUE(add(request, refused));
  ASSERT_TRUE(refused.wait_for("end:"));
  EXPECT_EQ(refused.seen(), std::vector<std::string>{"end:error"});

  // Invalid: add() says why, and nothing is told.
  struct Case {
    const char *what;
    http::Request request;
  };
  const Case cases[] = {
      {"file URL", {"GET", "file:///etc/passwd", {}, std::nullopt}},
      {"not absolute", {"GET", "/v1/messages", {}, std::nullopt}},
      {"bad method", {"GE T", server_.base_url() + "/", {}, std::nullopt}},
      {"bad header",
       {"GET", server_.base_url() + "/", {{"x", "a\nb"}}, std::nullopt}},
  };
  Recorder unused;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto added = add(c.request, unused);
    ASSERT_FALSE(added);
    EXPECT_FALSE(added.error().empty());
  }
  EXPECT_TRUE(poll_until([&] { return loop_->open_streams() == 0; }));
  end_loop();
  EXPECT_TRUE(unused.seen().empty());
}

TEST_F(StreamLoopTest, PastTheCapAStreamIsRefusedWithItsText) {
  loop_->set_max_streams(2);
  server_.set_handler([](const RecordedRequest &) {
    ScriptedReply r;
    r.body = "ok";
    return r;
  });
  auto silent = [](ReplyStream &out) {
    out.chunked_head(200);
    out.wait_for_close();
  };
  server_.push_stream(silent);
  server_.push_stream(silent);
  Recorder first, second, third, later;
  ASSERT_TRUE(add(get("/"), first));
  ASSERT_TRUE(add(get("/"), second));
  auto refused = add(get("/"), third);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many open streams (limit 2)");

  // A stream that ends gives its slot back.
  ASSERT_TRUE(first.wait_for("head:"));
  first.cancel();
  ASSERT_TRUE(first.wait_for("end:"));
  ASSERT_TRUE(poll_until([&] { return loop_->open_streams() == 1; }));
  ASSERT_TRUE(add(get("/"), later));
  ASSERT_TRUE(later.wait_for("end:"));
  EXPECT_EQ(later.seen(),
            (std::vector<std::string>{"head:200", "data:ok", "end:completed"}));

  // Ending the loop ends what is still open, once, as cancelled.
  ASSERT_TRUE(second.wait_for("head:"));
  end_loop();
  EXPECT_EQ(second.seen(),
            (std::vector<std::string>{"head:200", "end:cancelled"}));
  EXPECT_TRUE(third.seen().empty());
}

// The request's token ends its stream wherever it waits, without a hook
// that polls: before the loop starts it (nothing is sent), while it waits
// for a head, and while its body streams. The server sees each connection
// closed.
TEST_F(StreamLoopTest, TheRequestsTokenEndsItsStreamWhereverItWaits) {
  enum class At { BeforeStart, WaitingForHead, Streaming };
  struct Case {
    const char *what;
    At at;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"before it starts", At::BeforeStart, {"end:cancelled"}},
      {"waiting for the head", At::WaitingForHead, {"end:cancelled"}},
      {"streaming its body",
       At::Streaming,
       {"head:200", "data:a", "end:cancelled"}},
  };
  std::atomic<int> closed{0};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t requests_before = server_.requests().size();
    if (c.at != At::BeforeStart) {
      const bool head = c.at == At::Streaming;
      server_.push_stream([&closed, head](ReplyStream &out) {
        if (head) {
          out.chunked_head(200);
          out.chunk("a");
        }
        out.wait_for_close();
        closed.fetch_add(1);
      });
    }
    const int closed_before = closed.load();
    Recorder recorder;
    http::Request request = get("/");
    request.cancel = util::CancelToken::make();
    if (c.at == At::BeforeStart) {
      request.cancel.cancel();
    }
    ASSERT_TRUE(loop_->add(request, recorder.hooks(), recorder.on_end()));
    if (c.at == At::WaitingForHead) {
      ASSERT_TRUE(poll_until(
          [&] { return server_.requests().size() == requests_before + 1; }));
    } else if (c.at == At::Streaming) {
      ASSERT_TRUE(recorder.wait_for("data:"));
    }
    request.cancel.cancel();
    ASSERT_TRUE(recorder.wait_for("end:"));
    EXPECT_EQ(recorder.seen(), c.seen);
    if (c.at == At::BeforeStart) {
      EXPECT_EQ(server_.requests().size(), requests_before);
    } else {
      EXPECT_TRUE(
          poll_until([&] { return closed.load() == closed_before + 1; }));
    }
    ASSERT_TRUE(poll_until([&] { return loop_->open_streams() == 0; }));
  }
}

// One owner holds at most a quarter of the cap; past it its stream is
// refused in words while other owners (and streams of no owner) still get
// theirs, and a stream that ends gives the owner's slot back.
TEST_F(StreamLoopTest, AnOwnerHoldsAtMostAShareOfTheCap) {
  loop_->set_max_streams(8);
  auto silent = [](ReplyStream &out) {
    out.chunked_head(200);
    out.wait_for_close();
  };
  for (int i = 0; i < 4; ++i) {
    server_.push_stream(silent);
  }
  Recorder a1, a2, a3, b1, none;
  ASSERT_TRUE(loop_->add(a1.request(get("/")), a1.hooks(), a1.on_end(), "a"));
  ASSERT_TRUE(loop_->add(get("/"), a2.hooks(), a2.on_end(), "a"));
  auto refused = loop_->add(get("/"), a3.hooks(), a3.on_end(), "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many open streams for one caller (limit 2)");
  ASSERT_TRUE(loop_->add(get("/"), b1.hooks(), b1.on_end(), "b"));
  ASSERT_TRUE(loop_->add(get("/"), none.hooks(), none.on_end()));
  EXPECT_EQ(loop_->open_streams_of("a"), 2u);
  EXPECT_EQ(loop_->open_streams_of("b"), 1u);
  EXPECT_EQ(loop_->open_streams(), 4u);

  ASSERT_TRUE(a1.wait_for("head:"));
  a1.cancel();
  ASSERT_TRUE(a1.wait_for("end:"));
  ASSERT_TRUE(poll_until([&] { return loop_->open_streams_of("a") == 1; }));
  server_.push_stream(silent);
  EXPECT_TRUE(loop_->add(get("/"), a3.hooks(), a3.on_end(), "a"));
  end_loop();
  EXPECT_EQ(a3.count("end:"), 1u);
}

TEST(StreamLimit, AQuarterOfTheDescriptorLimitWithinBounds) {
  struct Case {
    uint64_t descriptors;
    std::size_t streams;
  };
  const Case cases[] = {
      {0, 16},
      {64, 16},
      {1024, 256},
      {20'000, 5'000},
      {40'000, 10'000},
      {1'048'576, 10'000},
      {UINT64_MAX, 10'000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(http::stream_limit_for(c.descriptors), c.streams)
        << c.descriptors;
  }
  EXPECT_EQ(http::too_many_streams_text(5000),
            "Too many open streams (limit 5000)");
  // One caller's share of the cap.
  const std::pair<std::size_t, std::size_t> shares[] = {
      {1, 1}, {3, 1}, {8, 2}, {16, 4}, {256, 64}, {5'000, 1'250}};
  for (const auto &[cap, share] : shares) {
    EXPECT_EQ(http::stream_share_for(cap), share) << cap;
  }
  EXPECT_EQ(http::too_many_caller_streams_text(1250),
            "Too many open streams for one caller (limit 1250)");
}

} // namespace
