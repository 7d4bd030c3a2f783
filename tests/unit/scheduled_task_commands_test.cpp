// The task commands and the run listings, called through the command table
// as the web UI calls them.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "dispatcher.hpp"
#include "ombrel/db.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace {

using util::Json;

constexpr int64_t kNow = 1893488370500; // 2030-01-01T08:59:30.500Z

// Fixture: calls handlers by name through the command table with a clock backed by now_, and
// registers the database pool with the test app as managed state so the handlers can reach it.
class ScheduledCommandsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The clock reads the atomic now_, so tests can move time between calls, including while
    // handlers run on several threads.
    util::set_test_clock([this] { return now_.load(); });
    auto pool = ombrel::init_db(app_.paths());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    app_.manage<ombrel::DbPool>(pool_);
  }
  void TearDown() override {
    util::set_test_clock({});
    util::log::set_test_sink({});
  }

  // An unknown command yields an error without calling anything; otherwise the handler gets the
  // Invoke together with the row's argument description, and any argument error comes back as this
  // call's error.
  util::Result<Json> call(const std::string &command, Json args) {
    const quorrin::CommandRow *row = quorrin::find_command(command);
    if (!row) {
      return util::err("not registered: " + command);
    }
    shell::Invoke invoke;
    invoke.command = command;
    invoke.args = std::move(args);
    return row->handler->call(app_, invoke, row->args);
  }

  // A failed call is recorded as a test failure and answers a null Json, so the test can go on and
  // report further mismatches.
  Json ok(const std::string &command, Json args) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << r.error();
    return r ? *r : Json();
  }

  // A task as the UI creates it; answers its JSON.
  Json create(Json input) {
    return ok("scheduled_tasks_create", {{"input", std::move(input)}})["task"];
  }
  static Json minimal(const std::string &name = "Ping") {
    return {{"name", name},
            {"schedule", {{"kind", "every"}, {"everyMs", 60000}}},
            {"payload", {{"kind", "systemEvent"}, {"text", "hi"}}}};
  }

  // SQL quote() shows the stored value as a literal: NULL for SQL null, 'null' for the text null
  // and bare digits for integers, which tells these apart. The column name is pasted into the SQL,
  // so only fixed names are passed.
  std::string column(const std::string &id, const std::string &name) {
    auto row = pool_->query_one("SELECT quote(" + name +
                                    ") AS v FROM scheduled_tasks WHERE id = ?",
                                {id});
    EXPECT_TRUE(row && *row);
    return *(*row)->text("v");
  }

  // Inserts a run row directly with task_name 'T'; started_at decides the listing order checked
  // below.
  void add_run(const std::string &id, const std::string &task_id,
               int64_t started_at, const std::string &status = "completed") {
    auto r = pool_->execute(
        "INSERT INTO scheduled_task_runs (id, task_id, task_name, status, "
        "started_at) VALUES (?, ?, 'T', ?, ?)",
        {id, task_id, status, started_at});
    ASSERT_TRUE(r) << r.error();
  }

  // Keeps the order of the reply, so tests can check which run comes first.
  static std::vector<std::string> run_ids(const Json &reply) {
    std::vector<std::string> out;
    for (const auto &run : reply.at("runs")) {
      out.push_back(run.at("id").get<std::string>());
    }
    return out;
  }

  // Declared atomic because the clock lambda may be called from the handler threads in the
  // concurrency test.
  std::atomic<int64_t> now_{kNow};
  testing_support::TempHome home_;
  testing_support::TestApp app_;
  std::shared_ptr<ombrel::DbPool> pool_;
};

// The log sink is set only around the create call, so the lines come from that call alone.
TEST_F(ScheduledCommandsTest, CreateStoresDefaultsAndTheFirstDueTime) {
  std::vector<std::string> lines;
  std::mutex m;
  util::log::set_test_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(line);
  });
  const Json task = create(minimal());
  util::log::set_test_sink({});

  const std::string id = task["id"];
  EXPECT_EQ(id.size(), 36u);
  // createdAt is kNow, 08:59:30.500 UTC, written with milliseconds and a +00:00 offset.
  EXPECT_EQ(task["createdAt"], "2030-01-01T08:59:30.500+00:00");
  EXPECT_EQ(task["updatedAt"], task["createdAt"]);
  EXPECT_EQ(task["delivery"], Json({{"mode", "none"}}));
  // nextRunAtMs is kNow + everyMs: 1893488370500 + 60000 = 1893488430500, which is also the value
  // in the dumped state below.
  EXPECT_EQ(task["state"]["nextRunAtMs"], kNow + 60000);
  // Every state field is present, null where nothing has run, and the keys are dumped in sorted
  // order.
  EXPECT_EQ(
      util::dump_json(task["state"]),
      R"({"consecutiveErrors":0,"lastDurationMs":null,"lastError":null,"lastRunAtMs":null,"lastStatus":null,"nextRunAtMs":1893488430500,"runningAtMs":null})");
  EXPECT_EQ(task["description"], "");
  EXPECT_EQ(task["enabled"], true);
  EXPECT_EQ(task["sessionTarget"], "main");
  EXPECT_EQ(task["wakeMode"], "now");
  EXPECT_EQ(task["agentId"], nullptr);
  EXPECT_EQ(task["sessionKey"], nullptr);
  // The stored columns.
  EXPECT_EQ(column(id, "delivery_json"), "'null'");
  EXPECT_EQ(column(id, "agent_id"), "NULL");
  EXPECT_EQ(column(id, "session_key"), "NULL");
  EXPECT_EQ(column(id, "enabled"), "1");
  EXPECT_EQ(column(id, "schedule_json"),
            R"('{"kind":"every","everyMs":60000,"anchorMs":null}')");

  // The first line echoes the parsed input with absent options shown as None; the last line names
  // the new id.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "[app_lib::ombrel][INFO] [scheduled_tasks_create] Received input: "
            "CreateTaskInput { name: \"Ping\", description: None, enabled: "
            "None, schedule: Every { every_ms: 60000, anchor_ms: None }, "
            "session_target: None, wake_mode: None, payload: SystemEvent { "
            "text: \"hi\" }, delivery: None, agent_id: None, session_key: None "
            "}");
  EXPECT_EQ(lines.back(), "[app_lib::ombrel][INFO] [scheduled_tasks_create] "
                          "Task created successfully: " +
                              id);
}

TEST_F(ScheduledCommandsTest,
       CreateKeepsWhatIsGivenAndSchedulesThatNeverComeDue) {
  Json input = minimal();
  input["description"] = "d";
  input["enabled"] = false;
  input["sessionTarget"] = "isolated";
  input["wakeMode"] = "later";
  input["agentId"] = "agent-1";
  input["sessionKey"] = "key-1";
  input["delivery"] = {
      {"mode", "announce"}, {"channel", "missivo"}, {"to", "42"}};
  const Json task = create(input);
  EXPECT_EQ(task["enabled"], false);
  EXPECT_EQ(column(task["id"], "enabled"), "0");
  // A disabled task still gets a due time one interval after creation.
  EXPECT_EQ(task["state"]["nextRunAtMs"], kNow + 60000);
  EXPECT_EQ(task["agentId"], "agent-1");
  EXPECT_EQ(task["sessionKey"], "key-1");
  EXPECT_EQ(task["sessionTarget"], "isolated");
  EXPECT_EQ(task["delivery"]["to"], "42");

  // An at time already in the past and a five-field cron expression both leave nextRunAtMs null,
  // yet the task is still created.
  for (Json schedule : {Json{{"kind", "at"}, {"at", "2020-01-01T00:00:00Z"}},
                        Json{{"kind", "cron"}, {"expr", "* * * * *"}}}) {
    Json never = minimal();
    never["schedule"] = schedule;
    EXPECT_EQ(create(never)["state"]["nextRunAtMs"], nullptr) << schedule;
  }
}

// Each call fails with an error naming both the argument and the command; the empty list at the
// end shows that none of the rejected creates stored a task.
TEST_F(ScheduledCommandsTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    const char *command;
    Json args;
    const char *error;
  };
  // Missing keys, wrong JSON types, the capitalised variant "Every" and a fractional limit where
  // an i64 is expected are all rejected.
  const Case cases[] = {
      {"scheduled_tasks_create", Json::object(),
       "invalid args `input` for command `scheduled_tasks_create`: command "
       "scheduled_tasks_create missing required key input"},
      {"scheduled_tasks_create",
       {{"input", {{"schedule", {{"kind", "every"}, {"everyMs", 1}}}}}},
       "invalid args `input` for command `scheduled_tasks_create`: missing "
       "field `name`"},
      {"scheduled_tasks_create",
       {{"input",
         {{"name", "x"},
          {"schedule", {{"kind", "Every"}}},
          {"payload", {{"kind", "systemEvent"}, {"text", "t"}}}}}},
       "invalid args `input` for command `scheduled_tasks_create`: unknown "
       "variant `Every`, expected one of `at`, `every`, `cron`"},
      {"scheduled_tasks_update", Json::object(),
       "invalid args `taskId` for command `scheduled_tasks_update`: command "
       "scheduled_tasks_update missing required key taskId"},
      {"scheduled_tasks_update",
       {{"taskId", "x"}, {"input", {{"enabled", "yes"}}}},
       "invalid args `input` for command `scheduled_tasks_update`: invalid "
       "type: string \"yes\", expected a boolean"},
      {"scheduled_tasks_toggle",
       {{"taskId", "x"}},
       "invalid args `enabled` for command `scheduled_tasks_toggle`: command "
       "scheduled_tasks_toggle missing required key enabled"},
      {"scheduled_tasks_toggle",
       {{"taskId", "x"}, {"enabled", 1}},
       "invalid args `enabled` for command `scheduled_tasks_toggle`: invalid "
       "type: integer `1`, expected a boolean"},
      {"scheduled_tasks_list_channel_conversations", Json::object(),
       "invalid args `channelId` for command "
       "`scheduled_tasks_list_channel_conversations`: command "
       "scheduled_tasks_list_channel_conversations missing required key "
       "channelId"},
      {"scheduled_tasks_list_runs",
       {{"taskId", "x"}, {"limit", 2.5}},
       "invalid args `limit` for command `scheduled_tasks_list_runs`: invalid "
       "type: floating point `2.5`, expected i64"},
      {"scheduled_tasks_list_all_runs",
       {{"limit", "10"}},
       "invalid args `limit` for command `scheduled_tasks_list_all_runs`: "
       "invalid type: string \"10\", expected i64"},
  };
  for (const auto &c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(ok("scheduled_tasks_list", Json::object())["tasks"], Json::array());
}

TEST_F(ScheduledCommandsTest, UpdateLaysGivenFieldsOverTheStoredTask) {
  Json input = minimal();
  input["agentId"] = "agent-1";
  input["sessionKey"] = "key-1";
  const Json created = create(input);
  const std::string id = created["id"];

  // An empty update changes only updatedAt, to kNow + 5000, and leaves every other field,
  // nextRunAtMs included, as created.
  now_ = kNow + 5000;
  Json same = ok("scheduled_tasks_update",
                 {{"taskId", id}, {"input", Json::object()}})["task"];
  EXPECT_EQ(same["updatedAt"], "2030-01-01T08:59:35.500+00:00");
  EXPECT_EQ(same["createdAt"], created["createdAt"]);
  Json without_times = same;
  Json created_without = created;
  for (Json *j : {&without_times, &created_without}) {
    j->erase("updatedAt");
  }
  EXPECT_EQ(without_times, created_without);
  // "null" in the column becomes the JSON of the delivery of mode "none".
  EXPECT_EQ(column(id, "delivery_json"), R"('{"mode":"none"}')");

  // Given fields replace stored ones, and the new schedule sets nextRunAtMs to the update time
  // plus everyMs: kNow + 10000 + 1000. A null agentId or delivery leaves the stored value, and the
  // sessionKey "other" still reads back as "key-1".
  now_ = kNow + 10000;
  Json changed = ok("scheduled_tasks_update",
                    {{"taskId", id},
                     {"input",
                      {{"name", "Pong"},
                       {"enabled", false},
                       {"schedule", {{"kind", "every"}, {"everyMs", 1000}}},
                       {"agentId", nullptr},
                       {"delivery", nullptr},
                       {"sessionKey", "other"}}}})["task"];
  EXPECT_EQ(changed["name"], "Pong");
  EXPECT_EQ(changed["enabled"], false);
  EXPECT_EQ(changed["schedule"]["everyMs"], 1000);
  // A new schedule: due by it from the time of the update.
  EXPECT_EQ(changed["state"]["nextRunAtMs"], kNow + 10000 + 1000);
  EXPECT_EQ(changed["agentId"], "agent-1");
  EXPECT_EQ(changed["sessionKey"], "key-1");

  // An unknown id makes update fail as an error, not as a reply with success false.
  auto missing = call("scheduled_tasks_update",
                      {{"taskId", "nope"}, {"input", {{"name", "x"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Task not found");
}

TEST_F(ScheduledCommandsTest, ListGetDeleteToggleStopAndResolve) {
  const Json a = create(minimal("A"));
  // B is created 1 ms after A, so it lists first.
  now_ = kNow + 1;
  Json with_key = minimal("B");
  with_key["sessionKey"] = "k";
  const Json b = create(with_key);

  const Json list = ok("scheduled_tasks_list", Json::object());
  ASSERT_EQ(list["tasks"].size(), 2u);
  EXPECT_EQ(list["tasks"][0]["name"], "B"); // newest first
  EXPECT_EQ(list["success"], true);

  EXPECT_EQ(ok("scheduled_tasks_get", {{"taskId", a["id"]}})["task"], a);
  // get with an unknown id answers a normal reply with success false, unlike update and toggle
  // below.
  EXPECT_EQ(ok("scheduled_tasks_get", {{"taskId", "nope"}}),
            Json({{"error", "Task not found"}, {"success", false}}));

  EXPECT_EQ(ok("scheduled_tasks_resolve_session",
               {{"sessionKey", "k"}})["task"]["id"],
            b["id"]);
  EXPECT_EQ(
      ok("scheduled_tasks_resolve_session", {{"sessionKey", "x"}}),
      Json({{"error", "No task found for session key"}, {"success", false}}));

  // Switching off keeps the state, due time included.
  const Json off = ok("scheduled_tasks_toggle",
                      {{"taskId", a["id"]}, {"enabled", false}})["task"];
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["state"], a["state"]);
  auto toggle_missing =
      call("scheduled_tasks_toggle", {{"taskId", "nope"}, {"enabled", true}});
  ASSERT_FALSE(toggle_missing);
  EXPECT_EQ(toggle_missing.error(), "Task not found");

  // stop disables the task and clears nextRunAtMs while keeping the rest of the state.
  EXPECT_EQ(ok("scheduled_tasks_stop", {{"taskId", a["id"]}}),
            Json({{"success", true}}));
  const Json stopped = ok("scheduled_tasks_get", {{"taskId", a["id"]}})["task"];
  EXPECT_EQ(
      util::dump_json(stopped["state"]),
      R"({"consecutiveErrors":0,"lastDurationMs":null,"lastError":null,"lastRunAtMs":null,"lastStatus":null,"nextRunAtMs":null,"runningAtMs":null})");
  EXPECT_EQ(stopped["enabled"], false);

  // Stopping or deleting an unknown id still reports success.
  for (const char *command :
       {"scheduled_tasks_stop", "scheduled_tasks_delete"}) {
    EXPECT_EQ(ok(command, {{"taskId", "nope"}}), Json({{"success", true}}));
  }
  // Deleting a task also removes its runs, so the count for B drops to 0.
  add_run("r1", b["id"], 1);
  EXPECT_EQ(ok("scheduled_tasks_delete", {{"taskId", b["id"]}}),
            Json({{"success", true}}));
  EXPECT_EQ(ok("scheduled_tasks_count_runs", {{"taskId", b["id"]}})["total"],
            0);
  EXPECT_EQ(ok("scheduled_tasks_list", Json::object())["tasks"].size(), 1u);

  EXPECT_EQ(ok("scheduled_tasks_list_channels", Json::object()),
            Json({{"channels", Json::array()}, {"success", true}}));
  EXPECT_EQ(ok("scheduled_tasks_list_channel_conversations",
               {{"channelId", "missivo"}, {"accountId", nullptr}}),
            Json({{"conversations", Json::array()}, {"success", true}}));
}

// Each case creates a task at kNow, seeds run history, runs its setup steps at kNow, then applies
// one action at kNow + 10000 and checks that only nextRunAtMs changed, to the expected value.
TEST_F(ScheduledCommandsTest, UpdateAndToggleSetTheDueTime) {
  const Json every = {{"kind", "every"}, {"everyMs", 60000}};
  auto stop = [this](const std::string &id) {
    ok("scheduled_tasks_stop", {{"taskId", id}});
  };
  auto toggle = [this](bool on) {
    return [this, on](const std::string &id) {
      ok("scheduled_tasks_toggle", {{"taskId", id}, {"enabled", on}});
    };
  };
  // Sets runningAtMs straight in the stored state, so the task looks as if it is running.
  auto mark_running = [this](const std::string &id) {
    ASSERT_TRUE(pool_->execute(
        "UPDATE scheduled_tasks SET state_json = json_set(state_json, "
        "'$.runningAtMs', 1) WHERE id = ?",
        {id}));
  };
  // The action carries its command name under "command"; the loop strips it and adds the task id
  // before calling.
  auto update = [](Json input) {
    return Json{{"command", "scheduled_tasks_update"}, {"input", input}};
  };
  auto switch_to = [](bool on) {
    return Json{{"command", "scheduled_tasks_toggle"}, {"enabled", on}};
  };
  struct Case {
    const char *name;
    Json schedule;
    std::vector<std::function<void(const std::string &)>> before; // at kNow
    Json action;                 // at kNow + 10000
    std::optional<int64_t> next; // nextRunAtMs afterwards
  };
  // A restart from the action time gives kNow + 10000 + 60000 = kNow + 70000; a schedule given
  // again unchanged keeps kNow + 60000, and 1924992000000 is the new at instant in epoch
  // milliseconds.
  const Case cases[] = {
      {"interval changed",
       every,
       {},
       update({{"schedule", {{"kind", "every"}, {"everyMs", 1000}}}}),
       kNow + 11000},
      {"same schedule given again",
       every,
       {},
       update({{"name", "x"}, {"schedule", every}}),
       kNow + 60000},
      {"at moved from the past into the future",
       {{"kind", "at"}, {"at", "2020-01-01T00:00:00Z"}},
       {},
       update({{"schedule", {{"kind", "at"}, {"at", "2031-01-01T00:00:00Z"}}}}),
       1924992000000},
      {"cron expression repaired",
       {{"kind", "cron"}, {"expr", "0 0 9 * *"}},
       {},
       update({{"schedule", {{"kind", "cron"}, {"expr", "0 0 9 * * *"}}}}),
       1893488400000},
      {"stopped, then switched on",
       every,
       {stop},
       switch_to(true),
       kNow + 70000},
      {"switched off, then on",
       every,
       {toggle(false)},
       switch_to(true),
       kNow + 70000},
      {"switched on by an update",
       every,
       {toggle(false)},
       update({{"enabled", true}}),
       kNow + 70000},
      {"an edit leaves a stopped task stopped",
       every,
       {stop},
       update({{"name", "x"}, {"enabled", true}}),
       std::nullopt},
      {"switched off: the due time stays",
       every,
       {},
       switch_to(false),
       kNow + 60000},
      {"switched on while running",
       every,
       {toggle(false), mark_running},
       switch_to(true),
       kNow + 60000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since the previous case left the clock at kNow + 10000.
    now_ = kNow;
    const std::string id =
        create({{"name", c.name},
                {"schedule", c.schedule},
                {"payload", {{"kind", "systemEvent"}, {"text", "hi"}}}})["id"];
    // Some history that a due time change must keep.
    ASSERT_TRUE(pool_->execute(
        "UPDATE scheduled_tasks SET state_json = json_set(state_json, "
        "'$.lastStatus', 'error', '$.consecutiveErrors', 3) WHERE id = ?",
        {id}));
    for (const auto &step : c.before) {
      step(id);
    }
    Json before = ok("scheduled_tasks_get", {{"taskId", id}})["task"]["state"];
    now_ = kNow + 10000;
    Json args = c.action;
    const std::string command = args["command"];
    args.erase("command");
    args["taskId"] = id;
    Json after = ok(command, args)["task"]["state"];
    // The state in the reply must match what was stored.
    EXPECT_EQ(ok("scheduled_tasks_get", {{"taskId", id}})["task"]["state"],
              after);
    EXPECT_EQ(after["nextRunAtMs"], c.next ? Json(*c.next) : Json(nullptr));
    // Everything but the due time, including lastStatus "error" and consecutiveErrors 3, must be
    // as it was before the action.
    before.erase("nextRunAtMs");
    after.erase("nextRunAtMs");
    EXPECT_EQ(after, before);
  }
}

// In each of 40 rounds, three threads change three different fields of one task at once. After the
// joins all three changes must be present, so no call may write back stale values for fields it
// was not given. enabled alternates so each round changes it.
TEST_F(ScheduledCommandsTest, ConcurrentUpdatesAndTogglesAreAllKept) {
  const std::string id = create(minimal())["id"];
  for (int round = 0; round < 40; ++round) {
    const std::string name = "name " + std::to_string(round);
    const std::string description = "description " + std::to_string(round);
    const bool enabled = round % 2 == 1;
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
      ok("scheduled_tasks_update",
         {{"taskId", id}, {"input", {{"name", name}}}});
    });
    callers.emplace_back([&] {
      ok("scheduled_tasks_update",
         {{"taskId", id}, {"input", {{"description", description}}}});
    });
    callers.emplace_back([&] {
      ok("scheduled_tasks_toggle", {{"taskId", id}, {"enabled", enabled}});
    });
    for (auto &t : callers) {
      t.join();
    }
    const Json task = ok("scheduled_tasks_get", {{"taskId", id}})["task"];
    ASSERT_EQ(task["name"], name) << "round " << round;
    ASSERT_EQ(task["description"], description) << "round " << round;
    ASSERT_EQ(task["enabled"], enabled) << "round " << round;
  }
}

// A stored schedule that does not parse makes both list and get fail with the parse error and its
// position, rather than skipping the row.
TEST_F(ScheduledCommandsTest, AStoredRowThatDoesNotReadFailsTheList) {
  const Json a = create(minimal());
  ASSERT_TRUE(pool_->execute(
      "UPDATE scheduled_tasks SET schedule_json = '{\"kind\":\"Every\"}'"));
  for (const char *command : {"scheduled_tasks_list", "scheduled_tasks_get"}) {
    auto r = call(command, {{"taskId", a["id"]}});
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(), "unknown variant `Every`, expected one of `at`, "
                         "`every`, `cron` at line 1 column 15");
  }
}

// Task A gets 25 runs, a100 to a124, started at 1000 to 1024; task B gets 30 runs, b100 to b129,
// started at 2000 to 2029, with the newest still running.
TEST_F(ScheduledCommandsTest, RunListingPagesNewestFirst) {
  const std::string a = create(minimal("A"))["id"];
  const std::string b = create(minimal("B"))["id"];
  for (int i = 0; i < 25; ++i) {
    add_run("a" + std::to_string(100 + i), a, 1000 + i);
  }
  for (int i = 0; i < 30; ++i) {
    add_run("b" + std::to_string(100 + i), b, 2000 + i,
            i == 29 ? "running" : "completed");
  }
  struct Case {
    Json args;
    std::size_t count;
    const char *first;
  };
  // The default limit is 20, and a null limit or offset acts as absent. A limit of -1 returns all
  // 25, and offset 5 skips a124 to a120, so the first is a119. A negative offset acts as 0, limit
  // 0 returns nothing, and an unknown task gives an empty success.
  const Case cases[] = {
      {{{"taskId", a}}, 20, "a124"},
      {{{"taskId", a}, {"limit", nullptr}, {"offset", nullptr}}, 20, "a124"},
      {{{"taskId", a}, {"limit", -1}}, 25, "a124"},
      {{{"taskId", a}, {"limit", -1}, {"offset", 5}}, 20, "a119"},
      {{{"taskId", a}, {"limit", 3}, {"offset", -5}}, 3, "a124"},
      {{{"taskId", a}, {"limit", 0}}, 0, ""},
      {{{"taskId", "nope"}}, 0, ""},
  };
  for (const auto &c : cases) {
    const Json reply = ok("scheduled_tasks_list_runs", c.args);
    EXPECT_EQ(reply["success"], true);
    const auto ids = run_ids(reply);
    EXPECT_EQ(ids.size(), c.count) << c.args;
    if (!ids.empty()) {
      EXPECT_EQ(ids.front(), c.first) << c.args;
    }
  }
  // The 50 returned here are B's 30 runs (b129 down to b100) followed by A's 20 newest (a124 down
  // to a105), so the last is a105.
  const Json all = ok("scheduled_tasks_list_all_runs", Json::object());
  const auto all_ids = run_ids(all);
  ASSERT_EQ(all_ids.size(), 50u);
  EXPECT_EQ(all_ids.front(), "b129");
  EXPECT_EQ(all["runs"][0]["status"], "running");
  EXPECT_EQ(all["runs"][0]["finishedAt"], nullptr);
  EXPECT_EQ(all_ids.back(), "a105");
  // Offset 30 skips all of B's runs, so the page starts at A's newest.
  EXPECT_EQ(run_ids(ok("scheduled_tasks_list_all_runs",
                       {{"limit", 2}, {"offset", 30}})),
            (std::vector<std::string>{"a124", "a123"}));

  EXPECT_EQ(ok("scheduled_tasks_count_runs", {{"taskId", a}}),
            Json({{"success", true}, {"total", 25}}));
  EXPECT_EQ(ok("scheduled_tasks_count_runs", {{"taskId", "nope"}})["total"], 0);

  // Deleting B removes its 30 runs; limit -1 lifts the cap, so A's 25 remain.
  ok("scheduled_tasks_delete", {{"taskId", b}});
  EXPECT_EQ(
      run_ids(ok("scheduled_tasks_list_all_runs", {{"limit", -1}})).size(),
      25u);
}

} // namespace
