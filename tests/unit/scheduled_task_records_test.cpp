// Records of scheduled tasks: the column texts, the rules by which they are
// read back, the row readers, the time text and the JSON forms and inputs.
#include <gtest/gtest.h>

#include <regex>

#include "ombrel/db.hpp"
#include "ombrel/scheduled_task_json.hpp"
#include "ombrel/scheduled_task_records.hpp"
#include "support/test_app.hpp"

namespace {

using namespace ombrel;
using util::Json;

template <class T> std::string outcome(const util::Result<T> &r) {
  return r ? std::string("ok") : r.error();
}

// Each writer puts its tag key (`kind` or `mode`) first and writes every optional field, with null
// when it is unset, so a stored text always has the full set of keys.
TEST(ScheduledTaskText, WritersPutTheTagFirstAndEveryFieldAsNull) {
  // The writer's Result is kept whole, so a failed write reports its own error before any text is
  // compared.
  struct Case {
    util::Result<std::string> written;
    const char *expected;
  };
  // Only channel and to are set here; account_id and best_effort stay unset and must still be
  // written as null.
  DeliveryAnnounce announce;
  announce.channel = "missivo";
  announce.to = "12345";
  // Only next_run_at_ms is set; consecutiveErrors is written as 0 rather than null, because it is
  // a plain count and not an optional.
  TaskState state;
  state.next_run_at_ms = 1780304400000;
  // The expected texts are exact, so key order and escaping (the \" in the system event text) are
  // part of what the writers must keep.
  const Case cases[] = {
      {serialize_task_schedule(ScheduleAt{"2026-06-01T09:00:00"}),
       R"({"kind":"at","at":"2026-06-01T09:00:00"})"},
      {serialize_task_schedule(ScheduleEvery{3600000, std::nullopt}),
       R"({"kind":"every","everyMs":3600000,"anchorMs":null})"},
      {serialize_task_schedule(ScheduleCron{"0 0 9 * * *", {}, {}}),
       R"({"kind":"cron","expr":"0 0 9 * * *","tz":null,"staggerMs":null})"},
      {serialize_task_payload(
           PayloadAgentTurn{"Summarise my unread chats", {}, {}}),
       R"({"kind":"agentTurn","message":"Summarise my unread chats","timeoutSeconds":null,"model":null})"},
      {serialize_task_payload(PayloadSystemEvent{"Check the \"build\""}),
       R"({"kind":"systemEvent","text":"Check the \"build\""})"},
      {serialize_task_delivery(DeliveryNone{}), R"({"mode":"none"})"},
      {serialize_task_delivery(announce),
       R"({"mode":"announce","channel":"missivo","to":"12345","accountId":null,"bestEffort":null})"},
      {serialize_task_delivery(DeliveryWebhook{}),
       R"({"mode":"webhook","to":null})"},
      {serialize_task_state(state),
       R"({"nextRunAtMs":1780304400000,"lastRunAtMs":null,"lastStatus":null,"lastError":null,"lastDurationMs":null,"runningAtMs":null,"consecutiveErrors":0})"},
  };
  // The ASSERT stops at the first failed write, so the dereference below only runs on a written
  // text.
  for (const auto &c : cases) {
    ASSERT_TRUE(c.written) << c.written.error();
    EXPECT_EQ(*c.written, c.expected);
  }
}

// Reading accepts keys in any order, whitespace around the object, unknown keys (even repeated
// ones), null for an optional field as absent, and the full u64 range. Failures carry fixed texts,
// some with a position.
TEST(ScheduledTaskText, ScheduleReading) {
  struct Case {
    const char *text;
    // When `expected` is empty, the case must fail, and its whole error text must equal `error`.
    std::optional<TaskSchedule> expected; // nothing: fails with `error`
    const char *error = "";
  };
  const Case cases[] = {
      {R"({"kind":"at","at":"2026-06-01T09:00:00"})",
       ScheduleAt{"2026-06-01T09:00:00"}},
      {R"( {"everyMs":60000,"kind":"every"} )", ScheduleEvery{60000, {}}},
      {R"({"kind":"every","everyMs":60000,"color":"red","color":1})",
       ScheduleEvery{60000, {}}},
      {R"({"kind":"every","everyMs":60000,"anchorMs":null})",
       ScheduleEvery{60000, {}}},
      {R"({"kind":"every","everyMs":18446744073709551615,"anchorMs":7})",
       ScheduleEvery{18446744073709551615ULL, 7}},
      {R"({"kind":"cron","expr":"@daily","tz":"Europe/Paris","staggerMs":5,"to":"x"})",
       ScheduleCron{"@daily", "Europe/Paris", 5}},
      {R"({"kind":"Every","everyMs":1})", std::nullopt,
       "unknown variant `Every`, expected one of `at`, `every`, `cron` at "
       "line 1 column 15"},
      {R"({"kind":"every"})", std::nullopt, "missing field `everyMs`"},
      {R"({"kind":"cron"})", std::nullopt, "missing field `expr`"},
      {R"({"kind":"at"})", std::nullopt, "missing field `at`"},
      {R"({"kind":"every","everyMs":60000.0})", std::nullopt,
       "invalid type: floating point `60000.0`, expected u64"},
      {R"({"kind":"every","everyMs":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"every","everyMs":"60000"})", std::nullopt,
       "invalid type: string \"60000\", expected u64"},
      {R"({"kind":"at","at":"x","kind":"at"})", std::nullopt,
       "duplicate field `kind` at line 1 column 28"},
      {R"({"kind":"at","at":"x","at":"y"})", std::nullopt,
       "duplicate field `at`"},
      {R"({"at":"x"})", std::nullopt,
       "missing field `kind` at line 1 column 10"},
      {"{\n\"at\":\"x\"\n}", std::nullopt,
       "missing field `kind` at line 3 column 1"},
      {R"({"kind":5})", std::nullopt,
       "invalid type: integer `5`, expected variant identifier at line 1 "
       "column 9"},
      {"null", std::nullopt,
       "invalid type: null, expected internally tagged enum TaskSchedule at "
       "line 1 column 4"},
      {R"({"kind":"at","at":"x"} x)", std::nullopt,
       "trailing characters at line 1 column 24"},
      {R"({"kind":"every","everyMs":1e400})", std::nullopt,
       "number out of range at line 1 column 31"},
  };
  // Cases expected to succeed are compared by value; the rest are compared by their error text
  // through outcome.
  for (const auto &c : cases) {
    auto r = parse_task_schedule(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // The variants are compared with ==, so the ScheduleEvery anchor and the ScheduleCron tz and
      // stagger take part in the match.
      EXPECT_TRUE(*r == *c.expected) << c.text;
    } else {
      EXPECT_EQ(outcome(r), c.error) << c.text;
    }
  }
  // A syntax error names where it was found.
  auto broken = parse_task_schedule(R"({"kind":"at",)");
  // An object cut off after a comma is a syntax error; only the presence of a position is checked,
  // not the wording.
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find(" at line 1 column "), std::string::npos)
      << broken.error();
  // An empty text also fails; its message is not pinned.
  EXPECT_FALSE(parse_task_schedule(""));
}

// Payloads and deliveries follow the same reading rules as schedules: tag key first or not,
// unknown keys ignored, exact error texts.
TEST(ScheduledTaskText, PayloadAndDeliveryReading) {
  struct Case {
    const char *text;
    std::string expected; // "ok" or the error
  };
  // timeoutSeconds is a u32, so 4294967295 is read and one more is refused. `{"message":"x"}` is
  // 15 characters long, so the missing tag is reported at column 15, its closing brace. The
  // unknown tag `chat` ends at column 14. An explicit null for a required string is a type error,
  // not a missing field.
  const Case payloads[] = {
      {R"({"kind":"systemEvent","text":"Check"})", "ok"},
      {R"({"kind":"agentTurn","message":"x","timeoutSeconds":4294967295,"model":null})",
       "ok"},
      {R"({"kind":"agentTurn","message":"x","timeoutSeconds":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"message":"x"})", "missing field `kind` at line 1 column 15"},
      {R"({"kind":"chat"})",
       "unknown variant `chat`, expected `agentTurn` or `systemEvent` at line "
       "1 column 14"},
      {R"({"kind":"agentTurn","text":"x"})", "missing field `message`"},
      {R"({"kind":"systemEvent","text":null})",
       "invalid type: null, expected a string"},
  };
  for (const auto &c : payloads) {
    EXPECT_EQ(outcome(parse_task_payload(c.text)), c.expected) << c.text;
  }
  // The `none` mode ignores a stray `to`. `announce` needs none of its fields. A null document is
  // refused as a whole. The unknown mode `sms` ends at column 13.
  const Case deliveries[] = {
      {R"({"mode":"none","to":"x"})", "ok"},
      {R"({"mode":"announce"})", "ok"},
      {R"({"mode":"webhook","to":"https://example.invalid/x"})", "ok"},
      {"null",
       "invalid type: null, expected internally tagged enum TaskDelivery at "
       "line 1 column 4"},
      {R"({"mode":"announce","bestEffort":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"mode":"sms"})",
       "unknown variant `sms`, expected one of `none`, `announce`, `webhook` "
       "at line 1 column 13"},
  };
  for (const auto &c : deliveries) {
    EXPECT_EQ(outcome(parse_task_delivery(c.text)), c.expected) << c.text;
  }
  // Here the tag comes after another key, and bestEffort false is kept as a set value. The
  // comparison with `expected`, whose account_id is unset, shows that a false value is not folded
  // into absent.
  auto announce = parse_task_delivery(
      R"({"bestEffort":false,"mode":"announce","channel":"missivo","to":"12345"})");
  ASSERT_TRUE(announce);
  DeliveryAnnounce expected;
  expected.channel = "missivo";
  expected.to = "12345";
  expected.best_effort = false;
  EXPECT_TRUE(*announce == TaskDelivery(expected));
}

// Every state field is optional, so `{}` reads as the default state. Unknown keys may repeat with
// any type. An explicit null for consecutiveErrors is refused even though an absent one defaults
// to 0. The second lastStatus key ends at column 36. 9223372036854775808 is one past the i64
// maximum, and its digits end at column 34.
TEST(ScheduledTaskText, StateReading) {
  struct Case {
    const char *text;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", "ok"},
      {R"({"nextRunAtMs":1,"x":1,"x":[2]})", "ok"},
      {R"({"consecutiveErrors":null})",
       "invalid type: null, expected u32 at line 1 column 25"},
      {R"({"lastStatus":"success","lastStatus":"error"})",
       "duplicate field `lastStatus` at line 1 column 36"},
      {R"({"runningAtMs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 "
       "column 34"},
      {"[1]", "invalid type: sequence, expected struct TaskState at line 1 "
              "column 3"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(outcome(parse_task_state(c.text)), c.expected) << c.text;
  }
  // next_run_at_ms is a signed i64, so -5 is kept. An explicit null lastError reads as absent.
  auto state = parse_task_state(
      R"({"nextRunAtMs":-5,"lastStatus":"error","lastError":null,"consecutiveErrors":3})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->next_run_at_ms, -5);
  EXPECT_EQ(state->last_status, "error");
  EXPECT_FALSE(state->last_error);
  EXPECT_EQ(state->consecutive_errors, 3u);
  // A state written and read back is the same state.
  TaskState full{1, 2, "success", "boom \"x\"", 4, 5, 6};
  auto again = parse_task_state(*serialize_task_state(full));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == full);
}

// Times print in UTC with a +00:00 offset. The milliseconds appear only when they are nonzero,
// always as three digits (5 ms becomes .005). A negative count goes back to the earlier second, so
// -1 ms becomes .999 of the last second before zero. Years outside 0000 to 9999 carry a sign, as
// in -0001 and +10000.
TEST(ScheduledTaskText, TimeText) {
  struct Case {
    int64_t ms;
    const char *expected;
  };
  const Case cases[] = {
      {1700000000000, "2023-11-14T22:13:20+00:00"},
      {1700000000123, "2023-11-14T22:13:20.123+00:00"},
      {1700000000005, "2023-11-14T22:13:20.005+00:00"},
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {-62135596800000 - 86400000LL * 731, "-0001-01-01T00:00:00+00:00"},
      {253402300800000, "+10000-01-01T00:00:00+00:00"},
      // The first and last moments of the calendar's range.
      {-8334601228800000, "-262143-01-01T00:00:00+00:00"},
      {8210266876799999, "+262142-12-31T23:59:59.999+00:00"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(epoch_ms_to_rfc3339(c.ms), c.expected) << c.ms;
  }
  // Outside the calendar's range: the current time.
  const std::regex now_form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  // This loop covers both int64 extremes and one millisecond past each calendar end.
  for (int64_t ms : {std::numeric_limits<int64_t>::max(),
                     std::numeric_limits<int64_t>::min(),
                     int64_t{-8334601228800001}, int64_t{8210266876800000}}) {
    const std::string text = epoch_ms_to_rfc3339(ms);
    EXPECT_TRUE(std::regex_match(text, now_form)) << text;
  }
}

// debug_text prints a field-by-field form: optionals as Some(...) or None, strings quoted with \"
// and \n escapes, and variants by name with their fields.
TEST(ScheduledTaskText, DiagnosticText) {
  DeliveryAnnounce announce;
  announce.channel = "missivo";
  announce.to = "12345";
  announce.best_effort = true;
  EXPECT_EQ(
      debug_text(TaskDelivery(announce)),
      R"(Announce { channel: Some("missivo"), to: Some("12345"), account_id: None, best_effort: Some(true) })");
  EXPECT_EQ(
      debug_text(TaskPayload(PayloadAgentTurn{"a\"b\n", 600, {}})),
      R"(AgentTurn { message: "a\"b\n", timeout_seconds: Some(600), model: None })");
  EXPECT_EQ(debug_text(TaskSchedule(ScheduleCron{"0 0 9 * * *", {}, {}})),
            R"(Cron { expr: "0 0 9 * * *", tz: None, stagger_ms: None })");
  EXPECT_EQ(debug_text(TaskDelivery(DeliveryWebhook{})),
            "Webhook { to: None }");

  // The input is built from only name, schedule and payload, so every other field must print as
  // None.
  auto input = CreateTaskInput::from_json(Json::parse(
      R"({"name":"Ping","schedule":{"kind":"every","everyMs":60000},"payload":{"kind":"systemEvent","text":"hi"}})"));
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(
      debug_text(*input),
      R"(CreateTaskInput { name: "Ping", description: None, enabled: None, schedule: Every { every_ms: 60000, anchor_ms: None }, session_target: None, wake_mode: None, payload: SystemEvent { text: "hi" }, delivery: None, agent_id: None, session_key: None })");
  // delivery is optional and holds a variant, so DeliveryNone prints as Some(None): the outer word
  // is the optional and the inner one is the variant name.
  input->delivery = DeliveryNone{};
  input->enabled = false;
  const std::string with_delivery = debug_text(*input);
  EXPECT_NE(with_delivery.find("delivery: Some(None)"), std::string::npos);
  EXPECT_NE(with_delivery.find("enabled: Some(false)"), std::string::npos);
}

// Create input is read from a Json value, either as an object or as an array of exactly 10
// elements in field order. Key names are case-sensitive, so `Name` leaves `name` missing. Errors
// from a Json value carry no position. A nested schedule or delivery error passes through
// unchanged.
TEST(ScheduledTaskInput, CreateInputReading) {
  struct Case {
    const char *json;
    std::string expected;
  };
  // `base` is the shared schedule and payload fragment that completes the object read below.
  const std::string base =
      R"("schedule":{"kind":"every","everyMs":60000},"payload":{"kind":"systemEvent","text":"hi"})";
  const std::vector<Case> cases = {
      {"5", "invalid type: integer `5`, expected struct CreateTaskInput"},
      {"[]",
       "invalid length 0, expected struct CreateTaskInput with 10 elements"},
      {R"(["x",null,1,{"kind":"every","everyMs":1},null,null,{"kind":"systemEvent","text":"hi"},null,null,null])",
       "invalid type: integer `1`, expected a boolean"},
      {R"([null,null,null,{"kind":"every","everyMs":1},null,null,{"kind":"systemEvent","text":"hi"},null,null,null])",
       "invalid type: null, expected a string"},
      {"{}", "missing field `name`"},
      {R"({"Name":"x","payload":{"kind":"systemEvent","text":"hi"}})",
       "missing field `name`"},
      {R"({"name":"x","payload":{"kind":"systemEvent","text":"hi"}})",
       "missing field `schedule`"},
      {R"({"name":null,"schedule":{"kind":"every","everyMs":1},"payload":{"kind":"systemEvent","text":"hi"}})",
       "invalid type: null, expected a string"},
      {R"({"name":"x","schedule":{"kind":"every"},"payload":{"kind":"systemEvent","text":"hi"}})",
       "missing field `everyMs`"},
      {R"({"name":"x","enabled":1,"schedule":{"kind":"every","everyMs":1},"payload":{"kind":"systemEvent","text":"hi"}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"x","schedule":{"kind":"every","everyMs":1},"payload":{"kind":"systemEvent","text":"hi"},"delivery":{"mode":"Announce"}})",
       "unknown variant `Announce`, expected one of `none`, `announce`, "
       "`webhook`"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(outcome(CreateTaskInput::from_json(Json::parse(c.json))),
              c.expected)
        << c.json;
  }
  // The unknown keys id and state are ignored, and delivery null reads as absent, just like a
  // missing key.
  auto read = CreateTaskInput::from_json(Json::parse(
      R"({"name":"Ping","enabled":false,"delivery":null,"id":"x","state":{},)" +
      base + "}"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "Ping");
  EXPECT_EQ(read->enabled, false);
  EXPECT_FALSE(read->delivery);
  EXPECT_FALSE(read->description);

  // The array form holds every field in declared order.
  auto listed = CreateTaskInput::from_json(Json::parse(
      R"(["Ping","d",false,{"kind":"every","everyMs":60000},null,"later",)"
      R"({"kind":"systemEvent","text":"hi"},{"mode":"none"},null,"k"])"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(debug_text(*listed),
            "CreateTaskInput { name: \"Ping\", description: Some(\"d\"), "
            "enabled: Some(false), schedule: Every { every_ms: 60000, "
            "anchor_ms: None }, session_target: None, wake_mode: "
            "Some(\"later\"), payload: SystemEvent { text: \"hi\" }, "
            "delivery: Some(None), agent_id: None, session_key: Some(\"k\") }");
}

// Update input has no required field, so an empty object reads. An explicit null reads as absent.
// A nested payload must still be complete. The array form needs exactly 9 elements: slot 3 is
// enabled and slot 9 is agent_id.
TEST(ScheduledTaskInput, UpdateInputReading) {
  auto empty = UpdateTaskInput::from_json(Json::object());
  ASSERT_TRUE(empty);
  auto ignored = UpdateTaskInput::from_json(
      Json::parse(R"({"sessionKey":"k","schedule":null,"agentId":null})"));
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_FALSE(ignored->schedule);
  EXPECT_FALSE(ignored->agent_id);
  EXPECT_EQ(outcome(UpdateTaskInput::from_json(Json("x"))),
            "invalid type: string \"x\", expected struct UpdateTaskInput");
  EXPECT_EQ(outcome(UpdateTaskInput::from_json(
                Json::parse(R"({"payload":{"kind":"agentTurn"}})"))),
            "missing field `message`");
  auto listed = UpdateTaskInput::from_json(
      Json::parse(R"(["New",null,true,null,null,null,null,null,"a"])"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->name, "New");
  EXPECT_EQ(listed->enabled, true);
  EXPECT_EQ(listed->agent_id, "a");
  EXPECT_FALSE(listed->description);
  EXPECT_EQ(
      outcome(UpdateTaskInput::from_json(Json::parse("[null]"))),
      "invalid length 1, expected struct UpdateTaskInput with 9 elements");
}

// Rows of the real schema.
class ScheduledTaskRowTest : public ::testing::Test {
protected:
  // init_db creates the real schema under the test app's paths; a failure stops the test before
  // any row is written.
  void SetUp() override {
    auto pool = init_db(app_.paths());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }

  // The JSON columns are written as raw text, so the reader sees exactly the given strings, even
  // malformed ones. The created and updated times are fixed at 1700000000000 and 1700000000120 ms.
  // `enabled` is an integer, so values other than 0 and 1 can be stored.
  void insert_task(const std::string &id, const std::string &schedule,
                   const std::string &payload, const std::string &delivery,
                   const std::string &state, int64_t enabled = 1) {
    // agent_id, session_key, description, session_target and wake_mode are left out, so they stay
    // NULL.
    auto r = pool_->execute(
        "INSERT INTO scheduled_tasks (id, name, enabled, schedule_json, "
        "payload_json, delivery_json, state_json, created_at, updated_at) "
        "VALUES (?, 'T', ?, ?, ?, ?, ?, 1700000000000, 1700000000120)",
        {id, enabled, schedule, payload, delivery, state});
    ASSERT_TRUE(r) << r.error();
  }

  // query_one answers a Result holding an optional row; the row must both have been queried and
  // have been found.
  util::Result<ScheduledTask> read(const std::string &id) {
    auto row =
        pool_->query_one("SELECT * FROM scheduled_tasks WHERE id = ?", {id});
    EXPECT_TRUE(row && *row);
    return task_from_row(**row);
  }

  // home_ is declared before app_, so it is constructed before app_ and destroyed after it.
  testing_support::TempHome home_;
  testing_support::TestApp app_;
  std::shared_ptr<DbPool> pool_;
};

// These are fixed, readable schedule and payload texts for rows in which only other columns vary.
const char *kEvery = R"({"kind":"every","everyMs":60000,"anchorMs":null})";
const char *kTurn = R"({"kind":"systemEvent","text":"hi"})";

// A delivery or state column that cannot be read (null, an object without `mode`, an empty text,
// garbage, a wrong type, an array) falls back to DeliveryNone and the default TaskState rather
// than failing the row.
TEST_F(ScheduledTaskRowTest, UnreadableDeliveryAndStateReadAsDefaults) {
  struct Case {
    const char *delivery;
    const char *state;
  };
  const Case cases[] = {
      {"null", "{}"},
      {"{}", "garbage"},
      {"", R"({"consecutiveErrors":null})"},
      {R"({"mode":"announce","bestEffort":1})", "[]"},
  };
  // The counter gives each case a new id, so the inserts do not collide.
  int n = 0;
  for (const auto &c : cases) {
    const std::string id = "t" + std::to_string(n++);
    insert_task(id, kEvery, kTurn, c.delivery, c.state);
    auto task = read(id);
    ASSERT_TRUE(task) << task.error();
    EXPECT_TRUE(std::holds_alternative<DeliveryNone>(task->delivery))
        << c.delivery;
    EXPECT_TRUE(task->state == TaskState{}) << c.state;
    EXPECT_FALSE(task->agent_id);
    EXPECT_FALSE(task->session_key);
  }
}

// Unlike delivery and state, an unreadable schedule or payload fails the whole row, and the
// parser's error text comes through unchanged. `{"text":"x"}` is 12 characters long, so its
// missing tag is reported at column 12. A text in the integer created_at column also fails the
// row.
TEST_F(ScheduledTaskRowTest, ScheduleAndPayloadFailTheRow) {
  insert_task("bad-schedule", R"({"kind":"Every","everyMs":1})", kTurn, "{}",
              "{}");
  EXPECT_EQ(outcome(read("bad-schedule")),
            "unknown variant `Every`, expected one of `at`, `every`, `cron` at "
            "line 1 column 15");
  insert_task("bad-payload", kEvery, R"({"text":"x"})", "{}", "{}");
  EXPECT_EQ(outcome(read("bad-payload")),
            "missing field `kind` at line 1 column 12");
  ASSERT_TRUE(pool_->execute("UPDATE scheduled_tasks SET created_at = 'soon' "
                             "WHERE id = 'bad-payload'"));
  EXPECT_NE(outcome(read("bad-payload")), "ok");
}

// Any nonzero `enabled` value reads as true, as 2 does here. In the full row, description '' stays
// an empty string, not null. The stored state, which holds only nextRunAtMs, is written out with
// every state key filled in. The times become RFC 3339 text.
TEST_F(ScheduledTaskRowTest, FlagsTimesAndTheTaskJson) {
  insert_task("a", kEvery, kTurn, "null", "{}", 0);
  insert_task("b", kEvery, kTurn, "null", "{}", 2);
  EXPECT_FALSE(read("a")->enabled);
  EXPECT_TRUE(read("b")->enabled);

  ASSERT_TRUE(pool_->execute(
      "INSERT INTO scheduled_tasks (id, name, description, enabled, "
      "schedule_json, session_target, wake_mode, payload_json, delivery_json, "
      "agent_id, session_key, state_json, created_at, updated_at) VALUES "
      "('00000000-0000-4000-8000-000000000001', 'Morning digest', '', 1, "
      "'{\"kind\":\"cron\",\"expr\":\"0 0 9 * * *\",\"tz\":null,\"staggerMs\":"
      "null}', 'main', 'now', '{\"kind\":\"agentTurn\",\"message\":"
      "\"Summarise my unread chats\",\"timeoutSeconds\":null,\"model\":null}', "
      "'{\"mode\":\"announce\",\"channel\":\"missivo\",\"to\":\"12345\","
      "\"accountId\":null,\"bestEffort\":null}', NULL, NULL, "
      "'{\"nextRunAtMs\":1780304400000}', 1780214400000, 1780214400000)"));
  auto task = read("00000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(
      util::dump_json(task_to_json(*task)),
      R"({"agentId":null,"createdAt":"2026-05-31T08:00:00+00:00","delivery":{"accountId":null,"bestEffort":null,"channel":"missivo","mode":"announce","to":"12345"},"description":"","enabled":true,"id":"00000000-0000-4000-8000-000000000001","name":"Morning digest","payload":{"kind":"agentTurn","message":"Summarise my unread chats","model":null,"timeoutSeconds":null},"schedule":{"expr":"0 0 9 * * *","kind":"cron","staggerMs":null,"tz":null},"sessionKey":null,"sessionTarget":"main","state":{"consecutiveErrors":0,"lastDurationMs":null,"lastError":null,"lastRunAtMs":null,"lastStatus":null,"nextRunAtMs":1780304400000,"runningAtMs":null},"updatedAt":"2026-05-31T08:00:00+00:00","wakeMode":"now"})");
  // An updated_at of 1700000000120 ms keeps its 120 ms as a three-digit fraction.
  EXPECT_EQ(read("a")->updated_at, "2023-11-14T22:13:20.120+00:00");
  // task_schedule_object gives the schedule as a Json object, with anchorMs present as null.
  EXPECT_EQ(
      util::dump_json(Json(task_schedule_object(ScheduleEvery{60000, {}}))),
      R"({"anchorMs":null,"everyMs":60000,"kind":"every"})");
}

// Run rows map to JSON with nullable columns as null, times as RFC 3339 text, and duration as a
// raw integer. Run r3 stores text in the integer columns finished_at and duration_ms.
TEST_F(ScheduledTaskRowTest, RunRows) {
  insert_task("t", kEvery, kTurn, "{}", "{}");
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO scheduled_task_runs (id, task_id, task_name, session_id, "
      "session_key, status, started_at) VALUES ('r1', 't', 'Morning digest', "
      "NULL, NULL, 'running', 1780304403120)"));
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO scheduled_task_runs (id, task_id, task_name, session_id, "
      "session_key, status, started_at, finished_at, duration_ms, error) "
      "VALUES ('r2', 't', 'T', 's', 'k', 'failed', 1000, 3500, 2500, 'boom')"));
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO scheduled_task_runs (id, task_id, task_name, status, "
      "started_at, finished_at, duration_ms) VALUES ('r3', 't', 'T', "
      "'completed', 1000, 'late', 'long')"));
  // Ordering by id puts r1, r2 and r3 at json[0], json[1] and json[2].
  auto rows = pool_->query("SELECT * FROM scheduled_task_runs ORDER BY id ASC");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> json;
  for (const auto &row : *rows) {
    auto run = task_run_from_row(row);
    ASSERT_TRUE(run) << run.error();
    json.push_back(util::dump_json(task_run_to_json(*run)));
  }
  EXPECT_EQ(
      json[0],
      R"({"durationMs":null,"error":null,"finishedAt":null,"id":"r1","sessionId":null,"sessionKey":null,"startedAt":"2026-06-01T09:00:03.120+00:00","status":"running","taskId":"t","taskName":"Morning digest"})");
  // A started_at of 1000 ms prints as whole second 1 with no fraction, and 3500 prints as .500.
  EXPECT_EQ(
      json[1],
      R"({"durationMs":2500,"error":"boom","finishedAt":"1970-01-01T00:00:03.500+00:00","id":"r2","sessionId":"s","sessionKey":"k","startedAt":"1970-01-01T00:00:01+00:00","status":"failed","taskId":"t","taskName":"T"})");
  // Optional columns of another storage class read as absent.
  EXPECT_NE(json[2].find(R"("durationMs":null)"), std::string::npos);
  EXPECT_NE(json[2].find(R"("finishedAt":null)"), std::string::npos);
}

} // namespace
