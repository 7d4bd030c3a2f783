// The shell's waiting lane: a pool of its own for work that waits on the
// network or the UI, bounded, growing on demand and letting idle threads go;
// and the commands that run on it, through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/db.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_fixture.hpp"
#include "support/skills_fixture.hpp"
#include "support/sync.hpp"
#include "support/test_app.hpp"

namespace {

using testing_support::Gate;
using testing_support::poll_until;

using testing_support::Answer;
using testing_support::FakeHttpServer;
using testing_support::ReplyStream;
using testing_support::RunningApp;
using testing_support::TestApp;
using util::Json;

TEST(WaitingLane, GrowsToItsBoundQueuesPastItAndLetsIdleThreadsGo) {
  constexpr std::size_t kBound = 4;
  constexpr std::size_t kExtra = 3;
  // The gates outlive the app, whose end joins the threads that wait on
  // them; they are opened before it.
  Gate pool_gate;
  Gate gate;
  TestApp app(1);
  // One caller with a share of the whole lane.
  app.set_waiting_lane_limits(kBound, std::chrono::milliseconds(20), kBound);

  struct Open { // whatever happens, nothing is left waiting at the end
    Gate &a;
    Gate &b;
    ~Open() {
      a.open();
      b.open();
    }
  } open_at_end{pool_gate, gate};
  // The async pool's only worker is held: waiting work does not need it.
  app.spawn([&] { pool_gate.wait(); });

  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> finished{0};
  for (std::size_t i = 0; i < kBound + kExtra; ++i) {
    app.spawn_waiting([&] {
      started.fetch_add(1);
      gate.wait();
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(poll_until([&] { return started.load() == kBound; }));
  auto load = app.waiting_lane_load();
  EXPECT_EQ(load.threads, kBound);
  EXPECT_EQ(load.idle, 0u);
  EXPECT_EQ(load.queued, kExtra);
  EXPECT_EQ(started.load(), kBound);

  gate.open();
  ASSERT_TRUE(poll_until([&] { return finished.load() == kBound + kExtra; }));
  // Idle threads end; the lane starts again on the next work.
  ASSERT_TRUE(poll_until([&] { return app.waiting_lane_load().threads == 0; }));
  std::promise<void> again;
  app.spawn_waiting([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(std::chrono::minutes(1)),
            std::future_status::ready);
}

TEST(WaitingLane, IdleThreadsAreUsedBeforeNewOnes) {
  TestApp app(1);
  app.set_waiting_lane_limits(8, std::chrono::minutes(10));
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    app.spawn_waiting([&] { done.set_value(); });
    done.get_future().get();
    ASSERT_TRUE(poll_until([&] { return app.waiting_lane_load().idle == 1; }));
    EXPECT_EQ(app.waiting_lane_load().threads, 1u) << round;
  }
}

TEST(WaitingLane, FailingWorkAndTheEndOfTheAppLeaveNothingRunning) {
  constexpr int kTasks = 12;
  std::atomic<int> ran{0};
  {
    // The object is destroyed with work still queued and running: all of
    // it runs to its end before the destruction returns, whatever it
    // throws, and none of it touches the app afterwards.
    TestApp app(1);
    app.set_waiting_lane_limits(2, std::chrono::minutes(10));
    for (int i = 0; i < kTasks; ++i) {
      app.spawn_waiting([&app, &ran, i] {
        (void)app.emit("lane", i);
        ran.fetch_add(1);
        if (i % 3 == 0) {
          throw std::runtime_error("failed on purpose");
        }
        if (i % 3 == 1) {
          throw 7;
        }
      });
    }
  }
  EXPECT_EQ(ran.load(), kTasks);
}

// Work of one caller that blocks until its gate opens; it counts its
// starts. The gate is shared with the work, which may still be leaving
// wait() when this ends.
struct Blocked {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<std::size_t> started{0};
  ~Blocked() { gate->open(); }
  shell::WaitingTask task(const std::string &caller) {
    shell::WaitingTask t;
    t.caller = caller;
    t.run = [this, gate = gate] {
      started.fetch_add(1);
      gate->wait();
    };
    return t;
  }
};

TEST(WaitingLane, ACallerRunsAtMostItsShareWhileTheRestOfItsWorkQueues) {
  constexpr std::size_t kShare = 2;
  TestApp app(1);
  app.set_waiting_lane_limits(8, std::chrono::minutes(10), kShare);
  Blocked first;
  Blocked second;
  for (int i = 0; i < 5; ++i) {
    app.spawn_waiting(first.task("first"));
  }
  ASSERT_TRUE(poll_until([&] { return first.started.load() == kShare; }));
  EXPECT_EQ(app.waiting_lane_load().queued, 3u);

  // Another caller is served at once, beside the first one's share.
  app.spawn_waiting(second.task("second"));
  ASSERT_TRUE(poll_until([&] { return second.started.load() == 1; }));
  EXPECT_EQ(first.started.load(), kShare);
  EXPECT_EQ(app.waiting_lane_load().threads, kShare + 1);

  // The rest of the first caller's work runs as its own ends.
  first.gate->open();
  ASSERT_TRUE(poll_until([&] { return first.started.load() == 5; }));
}

TEST(WaitingLane, QueuedWorkIsServedInTurnAcrossCallers) {
  TestApp app(1);
  app.set_waiting_lane_limits(1, std::chrono::minutes(10), 1);
  Blocked holder; // holds the only thread while the rest is queued
  app.spawn_waiting(holder.task("holder"));
  ASSERT_TRUE(poll_until([&] { return holder.started.load() == 1; }));

  std::mutex mutex;
  std::vector<std::string> order;
  for (const char *name : {"a1", "a2", "a3", "b1", "b2", "c1"}) {
    shell::WaitingTask t;
    t.caller = std::string(1, name[0]);
    t.run = [&, name] {
      std::lock_guard<std::mutex> lock(mutex);
      order.emplace_back(name);
    };
    app.spawn_waiting(std::move(t));
  }
  holder.gate->open();
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 6;
  }));
  EXPECT_EQ(order,
            (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

// A caller leaves: its network waits stop while running and are dropped
// while queued (or when spawned later); its other work and the work of
// other callers go on.
TEST(WaitingLane, ACallerThatLeavesTakesItsNetworkWaitsWithIt) {
  const shell::Caller leaving = shell::Caller::unique("test", "test process");
  const shell::Caller staying = shell::Caller::unique("test", "test process");
  ASSERT_NE(leaving.key, staying.key);

  // What the work uses outlives the app, whose end joins its threads.
  std::atomic<int> stopped{0};
  std::atomic<int> dropped{0};
  std::atomic<int> ran{0};
  Gate staying_gate;
  TestApp app(1);
  app.set_waiting_lane_limits(8, std::chrono::minutes(10), 2);
  struct Open {
    Gate &gate;
    ~Open() { gate.open(); }
  } open_at_end{staying_gate};
  // A network wait: it runs until its caller's token is cancelled.
  auto network = [&](const shell::Caller &caller, bool wait_for_gate) {
    shell::WaitingTask t;
    t.caller = caller.key;
    t.cancel = caller.leaving;
    t.run = [&, token = caller.leaving, wait_for_gate] {
      if (wait_for_gate) {
        staying_gate.wait();
        ran.fetch_add(1);
        return;
      }
      ASSERT_TRUE(poll_until([&] { return token.cancelled(); }));
      stopped.fetch_add(1);
    };
    t.dropped = [&] { dropped.fetch_add(1); };
    return t;
  };
  for (int i = 0; i < 4; ++i) {
    app.spawn_waiting(network(leaving, false)); // two run, two queue
  }
  shell::WaitingTask plain; // queued behind them; it changes stored data
  plain.caller = leaving.key;
  plain.run = [&] { ran.fetch_add(1); };
  app.spawn_waiting(std::move(plain));
  app.spawn_waiting(network(staying, true));
  ASSERT_TRUE(poll_until([&] { return app.waiting_lane_load().queued == 3; }));

  app.caller_gone(leaving);
  ASSERT_TRUE(poll_until([&] {
    return dropped.load() == 2 && stopped.load() == 2 && ran.load() == 1;
  }));
  app.spawn_waiting(network(leaving, false));
  ASSERT_TRUE(poll_until([&] { return dropped.load() == 3; }));

  // The other caller's wait was not touched.
  EXPECT_FALSE(staying.leaving.cancelled());
  staying_gate.open();
  ASSERT_TRUE(poll_until([&] { return ran.load() == 2; }));
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(app.waiting_lane_load().queued, 0u);
}

// Each way a call ends reaches it wherever it is on the lane: a running call
// sees its token; a queued one is dropped and answered, and never starts
// (the caller's next work, queued behind it, runs without it).
TEST(WaitingLane, EveryWayACallEndsReachesItQueuedOrRunning) {
  enum class Way { CancelAimedAtIt, CallerLeaves, Shutdown };
  struct Case {
    const char *name;
    Way way;
  };
  const Case cases[] = {{"a cancel aimed at the call", Way::CancelAimedAtIt},
                        {"the caller leaves", Way::CallerLeaves},
                        {"the application ends", Way::Shutdown}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const shell::Caller caller = shell::Caller::unique("test", "test process");
    std::mutex mutex;
    std::vector<std::string> seen;
    const auto note = [&](std::string what) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::move(what));
    };
    const auto seen_now = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return seen;
    };
    std::optional<TestApp> app(std::in_place, 1);
    app->set_waiting_lane_limits(4, std::chrono::minutes(10), 1);
    // As the dispatcher makes a call's token.
    const auto call_token = [&] {
      return util::CancelToken::linked({app->shutdown_token(), caller.leaving});
    };
    const util::CancelToken running_token = call_token();
    const util::CancelToken queued_token = call_token();
    shell::WaitingTask running;
    running.caller = caller.key;
    running.cancel = running_token;
    running.run = [&, token = running_token] {
      note("running started");
      ASSERT_TRUE(poll_until([&] { return token.cancelled(); }));
      note("running stopped");
    };
    shell::WaitingTask queued;
    queued.caller = caller.key;
    queued.cancel = queued_token;
    queued.run = [&] { note("queued started"); };
    queued.dropped = [&] { note("queued dropped"); };
    app->spawn_waiting(std::move(running));
    app->spawn_waiting(std::move(queued));
    ASSERT_TRUE(
        poll_until([&] { return app->waiting_lane_load().queued == 1; }));

    switch (c.way) {
    case Way::CancelAimedAtIt:
      queued_token.cancel();
      ASSERT_TRUE(poll_until([&] { return seen_now().size() >= 2; }));
      EXPECT_EQ(seen_now(), (std::vector<std::string>{"running started",
                                                      "queued dropped"}));
      running_token.cancel();
      break;
    case Way::CallerLeaves:
      app->caller_gone(caller);
      break;
    case Way::Shutdown:
      app.reset(); // returns once the lane's threads have ended
      break;
    }
    ASSERT_TRUE(poll_until([&] { return seen_now().size() >= 3; }));
    if (app) {
      EXPECT_EQ(app->waiting_lane_load().queued, 0u);
      // Work of the caller queued after the cancel runs next: a call still
      // queued would have run before it.
      shell::WaitingTask next;
      next.caller = caller.key;
      next.run = [&] { note("next"); };
      app->spawn_waiting(std::move(next));
      ASSERT_TRUE(poll_until([&] { return seen_now().size() >= 4; }));
    }
    std::vector<std::string> got = seen_now();
    // The running call's stop and the queued call's drop race only when
    // both come from one cancel.
    ASSERT_GE(got.size(), 3u);
    std::sort(got.begin() + 1, got.begin() + 3);
    std::vector<std::string> want = {"running started", "queued dropped",
                                     "running stopped"};
    if (app) {
      want.push_back("next");
    }
    EXPECT_EQ(got, want);
    app.reset();
  }
}

// A call cancelled before it is spawned never starts: it is answered at
// once, on a thread of the lane.
TEST(WaitingLane, ACallCancelledBeforeItIsSpawnedNeverStarts) {
  TestApp app(1);
  const util::CancelToken token = util::CancelToken::make();
  token.cancel();
  std::atomic<bool> started{false};
  std::atomic<bool> dropped{false};
  shell::WaitingTask task;
  task.caller = "test";
  task.cancel = token;
  task.run = [&] { started = true; };
  task.dropped = [&] { dropped = true; };
  app.spawn_waiting(std::move(task));
  EXPECT_EQ(app.waiting_lane_load().queued, 0u);
  ASSERT_TRUE(poll_until([&] { return dropped.load(); }));
  app.spawn_waiting([] {}); // runs after anything queued before it
  ASSERT_TRUE(poll_until([&] { return app.waiting_lane_load().idle > 0; }));
  EXPECT_FALSE(started.load());
}

// --- dropped work -------------------------------------------------------

// What a task holds (its arguments): its end is reported, and it may be
// held back by a gate, as freeing a large value takes a while.
struct Held {
  std::function<void()> on_free;
  ~Held() {
    if (on_free) {
      on_free();
    }
  }
};

// Events of the dropped-work cases, with the thread each happened on.
class Journal {
public:
  void note(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(what));
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::thread::id thread_of(const std::string &what) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == what) {
        return threads_[i];
      }
    }
    return {};
  }

private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

// A task of `caller` that holds a value whose end is noted ("<name>
// freed", after `free_gate` opens when given) and whose drop is noted
// ("<name> answered").
shell::WaitingTask held_task(const std::string &caller, const std::string &name,
                             const util::CancelToken &token, Journal &journal,
                             std::shared_ptr<Gate> free_gate = nullptr) {
  auto held = std::make_shared<Held>();
  held->on_free = [&journal, name, free_gate] {
    if (free_gate) {
      free_gate->wait();
    }
    journal.note(name + " freed");
  };
  shell::WaitingTask t;
  t.caller = caller;
  t.cancel = token;
  t.run = [&journal, name, held] { journal.note(name + " ran"); };
  t.dropped = [&journal, name] { journal.note(name + " answered"); };
  return t;
}

// Work dropped while it waits, or cancelled before it is spawned, is
// answered and then let go on a thread of the lane: the thread that cancels
// (the driver's, the main thread) returns while the value is still held,
// and the answer comes before the value goes (a large value of a call goes
// on to the reclaimer from there).
TEST(WaitingLaneDrops, DroppedWorkIsAnsweredThenLetGoOnTheLane) {
  enum class Way { CancelWhileQueued, CancelledBeforeSpawn };
  struct Case {
    const char *name;
    Way way;
  };
  const Case cases[] = {
      {"cancelled while queued", Way::CancelWhileQueued},
      {"cancelled before it is spawned", Way::CancelledBeforeSpawn}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto holder_gate = std::make_shared<Gate>();
    auto free_gate = std::make_shared<Gate>();
    struct Open {
      std::shared_ptr<Gate> a, b;
      ~Open() {
        a->open();
        b->open();
      }
    } open_at_end{holder_gate, free_gate};
    shell::WaitingLane lane;
    lane.set_limits(4, std::chrono::minutes(10), 1);
    shell::WaitingTask holder; // holds the caller's share
    holder.caller = "client";
    auto holding = std::make_shared<Gate>();
    holder.run = [holder_gate, holding] {
      holding->open();
      holder_gate->wait();
    };
    lane.spawn(std::move(holder));
    holding->wait();

    const util::CancelToken token = util::CancelToken::make();
    // The cancelling thread: it must come back while the value is held.
    auto returned = std::make_shared<std::promise<std::thread::id>>();
    std::future<std::thread::id> canceller = returned->get_future();
    if (c.way == Way::CancelWhileQueued) {
      lane.spawn(held_task("client", "big", token, journal, free_gate));
      ASSERT_TRUE(poll_until([&] { return lane.load().queued == 1; }));
      std::thread([token, returned] {
        token.cancel();
        returned->set_value(std::this_thread::get_id());
      }).detach();
    } else {
      token.cancel();
      std::thread([&lane, &journal, token, free_gate, returned] {
        lane.spawn(held_task("client", "big", token, journal, free_gate));
        returned->set_value(std::this_thread::get_id());
      }).detach();
    }
    ASSERT_EQ(canceller.wait_for(std::chrono::minutes(1)),
              std::future_status::ready)
        << "the cancelling thread waits for the value to be freed";
    const std::thread::id cancelling = canceller.get();
    EXPECT_EQ(lane.load().queued, 0u);
    ASSERT_TRUE(poll_until([&] { return journal.events().size() == 1; }));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"big answered"}));
    free_gate->open();
    ASSERT_TRUE(poll_until([&] { return journal.events().size() == 2; }));
    EXPECT_EQ(journal.events(),
              (std::vector<std::string>{"big answered", "big freed"}));
    EXPECT_NE(journal.thread_of("big freed"), cancelling);
    EXPECT_NE(journal.thread_of("big answered"), cancelling);
    EXPECT_NE(journal.thread_of("big freed"), std::this_thread::get_id());
    holder_gate->open();
    lane.join();
  }
}

// Dropped work is answered at once even while every thread of the lane
// runs and other callers' work waits for one; a caller's dropped work is
// answered and let go in its order.
TEST(WaitingLaneDrops, DroppedWorkIsAnsweredAheadOfWaitingWorkInItsOrder) {
  Journal journal;
  auto holder_gate = std::make_shared<Gate>();
  struct Open {
    std::shared_ptr<Gate> gate;
    ~Open() { gate->open(); }
  } open_at_end{holder_gate};
  shell::WaitingLane lane;
  // One thread in all: the holder takes it, everything else waits.
  lane.set_limits(1, std::chrono::minutes(10), 1);
  shell::WaitingTask holder;
  holder.caller = "holder";
  holder.run = [holder_gate] { holder_gate->wait(); };
  lane.spawn(std::move(holder));
  ASSERT_TRUE(poll_until([&] { return lane.load().threads == 1; }));

  const util::CancelToken leaving = util::CancelToken::make();
  const util::CancelToken other = util::CancelToken::make();
  lane.spawn(held_task("other", "other", other, journal));
  for (const char *name : {"a1", "a2", "a3"}) {
    lane.spawn(held_task("client", name, util::CancelToken::linked({leaving}),
                         journal));
  }
  ASSERT_TRUE(poll_until([&] { return lane.load().queued == 4; }));

  leaving.cancel();
  ASSERT_TRUE(poll_until([&] { return journal.events().size() == 6; }));
  EXPECT_EQ(journal.events(),
            (std::vector<std::string>{"a1 answered", "a1 freed", "a2 answered",
                                      "a2 freed", "a3 answered", "a3 freed"}));
  EXPECT_EQ(lane.load().queued, 1u); // the other caller's work still waits

  holder_gate->open();
  ASSERT_TRUE(poll_until([&] { return journal.events().size() == 8; }));
  EXPECT_EQ(journal.events()[6], "other ran");
  EXPECT_EQ(journal.events()[7], "other freed");
  lane.join();
}

// --- commands on the lane -----------------------------------------------

TEST(WaitingCommands,
     SkillDownloadsFromASilentServerLeavePoolCommandsAnswered) {
  // As many downloads as one caller may run at a time; the upgrades come
  // from the page of another window.
  constexpr int kDownloads = static_cast<int>(shell::App::kWaitingLaneShare);
  constexpr int kUpgrades = 4;
  testing_support::ScopedEnv env;
  env.clear_proxies();
  testing_support::TempHome home;
  env.set("TMPDIR", home.path().string());

  RunningApp running(2);
  // A server that accepts every request and never answers; it goes before
  // the application, so nothing waits for it at the end.
  std::optional<FakeHttpServer> silent(std::in_place);
  for (int i = 0; i < kDownloads + kUpgrades; ++i) {
    silent->push_stream([](ReplyStream &out) { out.wait_for_close(); });
  }
  auto pool = ombrel::init_db(running.app().paths());
  ASSERT_TRUE(pool) << pool.error();
  running.app().manage<ombrel::DbPool>(*pool);
  auto data = running.app().paths().app_data_dir();
  ASSERT_TRUE(data);
  testing_support::write_skill(*data / "SKILLs/pdf", "pdf");
  shell::WindowOptions second;
  second.label = "second";
  second.url = std::string(shell::kAppOrigin);
  ASSERT_TRUE(running.on_main(
      [&] { return running.app().create_window(second).ok(); }));

  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < kDownloads; ++i) {
    waiting.push_back(running.call_async(
        "skills_download", Json{{"source", silent->base_url() + "/d" +
                                               std::to_string(i) + ".zip"}}));
  }
  for (int i = 0; i < kUpgrades; ++i) {
    waiting.push_back(running.call_async(
        "skills_upgrade",
        Json{{"skillId", "pdf"},
             {"downloadUrl",
              silent->base_url() + "/u" + std::to_string(i) + ".zip"}},
        second.label));
  }
  ASSERT_TRUE(poll_until([&] {
    return silent->requests().size() ==
           static_cast<std::size_t>(kDownloads + kUpgrades);
  }));

  // Every download hangs; commands of the async pool are answered.
  for (const char *command :
       {"agents_list", "skills_list", "scheduled_tasks_list"}) {
    auto other = running.call_async(command, Json::object());
    ASSERT_EQ(other.wait_for(std::chrono::minutes(1)),
              std::future_status::ready)
        << command;
    EXPECT_TRUE(other.get().ok) << command;
  }
  for (auto &f : waiting) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }

  // The server goes: every waiting call fails, and the skill is as it was.
  silent.reset();
  for (auto &f : waiting) {
    Answer a = f.get();
    EXPECT_FALSE(a.ok) << a.value;
  }
  EXPECT_EQ(testing_support::read_text(*data / "SKILLs/pdf/SKILL.md"),
            "---\nname: pdf\n---\n# body\n");
}

} // namespace
