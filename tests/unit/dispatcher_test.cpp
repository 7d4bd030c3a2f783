/*
 * Tests the command layer. Typed arguments are extracted from invoke JSON through CommandRow
 * argument specs and handler<>, and handler_mismatch checks that a handler's signature fits its
 * row. Other tests cover the size and kinds of the full command table, dispatch by name and by
 * page origin, and how handler results become replies. Probe handlers echo what they received, so
 * each case compares the extracted arguments directly. Expected rejection texts are built with the
 * library's own formatting helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "command_binding.hpp"
#include "dispatcher.hpp"
#include "notification_state.hpp"
#include "ombrel/db.hpp"
#include "support/headless_fixture.hpp"
#include "support/test_app.hpp"

namespace {

using quorrin::CommandKind;
using quorrin::CommandRow;
using util::Json;

// --- probe commands, one per group of argument kinds -------------------------

Json given(const Json *value) { return value ? *value : Json("<none>"); }

util::Result<Json> probe_text(const std::string &a,
                              const std::optional<std::string> &b) {
  return Json{{"a", a}, {"b", b ? Json(*b) : Json("<none>")}};
}

// b is a pointer, so nullptr covers both an absent key and a null value.
util::Result<Json> probe_json(const Json &a, const Json *b) {
  return Json{{"a", a}, {"b", given(b)}};
}

// The three parameter types test the bounds of i32, u64 and i64 separately.
util::Result<Json> probe_numbers(int32_t n, uint64_t id,
                                 std::optional<int64_t> limit) {
  return Json{
      {"n", n}, {"id", id}, {"limit", limit ? Json(*limit) : Json("<none>")}};
}

util::Result<Json> probe_bool(bool on) { return Json(on); }

util::Result<Json>
probe_lists(const std::vector<std::string> &list,
            const std::optional<std::map<std::string, std::string>> &map) {
  return Json{{"list", list}, {"map", map ? Json(*map) : Json("<none>")}};
}

// A record argument parsed by from_json: name is required and size is optional.
struct Rec {
  std::string name;
  std::optional<int32_t> size;

  // Each step returns the first error it meets, so a non-object is reported as not being struct
  // Rec before any field is read, and name is checked before size.
  static util::Result<Rec> from_json(const Json &value) {
    auto is_record = quorrin::expect_record(value, "Rec");
    if (!is_record) {
      return std::move(is_record).take_error();
    }
    auto name = quorrin::read_field<std::string>(value, "name");
    if (!name) {
      return std::move(name).take_error();
    }
    // A wrong type fails here; an absent size succeeds with an empty optional.
    auto size = quorrin::read_opt_field<int32_t>(value, "size");
    if (!size) {
      return std::move(size).take_error();
    }
    return Rec{*name, *size};
  }
};

util::Result<Json> probe_record(const Rec &rec) {
  return Json{{"name", rec.name},
              {"size", rec.size ? Json(*rec.size) : Json("<none>")}};
}

// Supplied values after a JSON key, as the table orders them.
util::Result<Json>
probe_state(shell::App &, int32_t n, const quorrin::CallingWindow &window,
            std::shared_ptr<quorrin::NotificationState> state) {
  // The managed state is shared through a shared_ptr, so count is read under its mutex.
  std::lock_guard<std::mutex> lock(state->mutex);
  return Json{{"n", n}, {"window", window.label}, {"count", state->count}};
}

// The pool is ignored; the row exists to show that an unmanaged pool is reported.
util::Result<Json> probe_db(std::shared_ptr<ombrel::DbPool>) {
  return Json("db");
}

// Each row gives the command name, its kind, the argument specs in the handler's parameter order,
// and the handler bound with handler<>.
const CommandRow kTextRow{"probe_text",
                          CommandKind::Sync,
                          {quorrin::text("a"), quorrin::opt_text("b")},
                          quorrin::handler<&probe_text>()};
const CommandRow kJsonRow{"probe_json",
                          CommandKind::Sync,
                          {quorrin::json("a"), quorrin::opt_json("b")},
                          quorrin::handler<&probe_json>()};
const CommandRow kNumbersRow{
    "probe_numbers",
    CommandKind::Sync,
    {quorrin::i32("n"), quorrin::u64("id"), quorrin::opt_i64("limit")},
    quorrin::handler<&probe_numbers>()};
const CommandRow kBoolRow{"probe_bool",
                          CommandKind::Sync,
                          {quorrin::boolean("on")},
                          quorrin::handler<&probe_bool>()};
const CommandRow kListsRow{
    "probe_lists",
    CommandKind::Sync,
    {quorrin::text_list("list"), quorrin::opt_text_map("map")},
    quorrin::handler<&probe_lists>()};
const CommandRow kRecordRow{"probe_record",
                            CommandKind::Sync,
                            {quorrin::record("rec")},
                            quorrin::handler<&probe_record>()};
// calling_window and notification_state take no JSON key: the window comes from the invoke and the
// state from what the app manages.
const CommandRow kStateRow{"probe_state",
                           CommandKind::Sync,
                           {quorrin::i32("n"), quorrin::calling_window(),
                            quorrin::notification_state()},
                           quorrin::handler<&probe_state>()};
const CommandRow kDbRow{"probe_db",
                        CommandKind::Async,
                        {quorrin::db_pool()},
                        quorrin::handler<&probe_db>()};

// Calls the row's handler directly, with no dispatch. The fixed window label "w-1" is what the
// probe_state case expects.
util::Result<Json> extract_and_call(shell::App &app, const CommandRow &row,
                                    const Json &args) {
  shell::Invoke invoke;
  invoke.command = std::string(row.name);
  invoke.args = args;
  invoke.window_label = "w-1";
  return row.handler->call(app, invoke, row.args);
}

// Builds expected texts with the same helpers the extraction code uses, so the cases follow its
// format.
std::string invalid(const char *key, const char *command,
                    const std::string &inner) {
  return quorrin::invalid_args_text(key, command, inner);
}

std::string missing(const char *key, const char *command) {
  return invalid(key, command, quorrin::missing_key_text(command, key));
}

TEST(ArgumentExtraction, Table) {
  // bare manages no state and managed holds a NotificationState with count 7, so probe_state can
  // be tried both ways.
  testing_support::TestApp bare(1);
  testing_support::TestApp managed(1);
  auto state = std::make_shared<quorrin::NotificationState>();
  state->count = 7;
  managed.manage(state);

  struct Case {
    const CommandRow *row;
    const char *args;
    bool ok;
    // With use_managed false, the case runs against bare.
    std::string expected; // the value (JSON text) or the rejection text
    bool use_managed = false;
  };
  const std::string not_managed_state =
      "state not managed for field `state` on command `probe_state`. You must "
      "call `.manage()` before using this command";
  // Arguments that are not an object are read like an empty one, so the first key is reported
  // missing, and unknown keys are ignored. Keys are checked in row order, so the first failing key
  // decides. Integers must fit their type exactly: i32 takes -2147483648 to 2147483647, and 5.0 is
  // refused as a floating point even though it is whole. u64 accepts its maximum but not -1.
  const Case cases[] = {
      // text and text (opt)
      {&kTextRow, R"({"a":"x"})", true, R"({"a":"x","b":"<none>"})"},
      {&kTextRow, R"({"a":"x","b":null})", true, R"({"a":"x","b":"<none>"})"},
      {&kTextRow, R"({"a":"x","b":"y","zzz":[1]})", true,
       R"({"a":"x","b":"y"})"},
      {&kTextRow, R"({})", false, missing("a", "probe_text")},
      {&kTextRow, R"([1,2])", false, missing("a", "probe_text")},
      {&kTextRow, R"(null)", false, missing("a", "probe_text")},
      {&kTextRow, R"({"a":null})", false,
       invalid("a", "probe_text", "invalid type: null, expected a string")},
      {&kTextRow, R"({"a":5})", false,
       invalid("a", "probe_text",
               "invalid type: integer `5`, expected a string")},
      {&kTextRow, R"({"a":"x","b":{"k":1}})", false,
       invalid("b", "probe_text", "invalid type: map, expected a string")},
      // the first failing key decides
      {&kTextRow, R"({"a":1,"b":2})", false,
       invalid("a", "probe_text",
               "invalid type: integer `1`, expected a string")},
      {&kTextRow, R"({"b":2})", false, missing("a", "probe_text")},
      // [JSON]: null is a value; [JSON] (opt): null is not given
      {&kJsonRow, R"({"a":null})", true, R"({"a":null,"b":"<none>"})"},
      {&kJsonRow, R"({"a":[1],"b":null})", true, R"({"a":[1],"b":"<none>"})"},
      {&kJsonRow, R"({"a":0,"b":{"k":[]}})", true, R"({"a":0,"b":{"k":[]}})"},
      {&kJsonRow, R"({"b":1})", false, missing("a", "probe_json")},
      // [integer] i32, [number] u64, [number] i64 (opt)
      {&kNumbersRow, R"({"n":2147483647,"id":18446744073709551615})", true,
       R"({"id":18446744073709551615,"limit":"<none>","n":2147483647})"},
      {&kNumbersRow, R"({"n":-2147483648,"id":0,"limit":-5})", true,
       R"({"id":0,"limit":-5,"n":-2147483648})"},
      {&kNumbersRow, R"({"n":1,"id":1,"limit":null})", true,
       R"({"id":1,"limit":"<none>","n":1})"},
      {&kNumbersRow, R"({"n":2147483648,"id":1})", false,
       invalid("n", "probe_numbers",
               "invalid value: integer `2147483648`, expected i32")},
      {&kNumbersRow, R"({"n":-2147483649,"id":1})", false,
       invalid("n", "probe_numbers",
               "invalid value: integer `-2147483649`, expected i32")},
      {&kNumbersRow, R"({"n":1.5,"id":1})", false,
       invalid("n", "probe_numbers",
               "invalid type: floating point `1.5`, expected i32")},
      {&kNumbersRow, R"({"n":5.0,"id":1})", false,
       invalid("n", "probe_numbers",
               "invalid type: floating point `5.0`, expected i32")},
      {&kNumbersRow, R"({"n":"5","id":1})", false,
       invalid("n", "probe_numbers",
               "invalid type: string \"5\", expected i32")},
      {&kNumbersRow, R"({"n":1,"id":-1})", false,
       invalid("id", "probe_numbers",
               "invalid value: integer `-1`, expected u64")},
      {&kNumbersRow, R"({"n":1,"id":2.5})", false,
       invalid("id", "probe_numbers",
               "invalid type: floating point `2.5`, expected u64")},
      {&kNumbersRow, R"({"n":1,"id":1,"limit":9223372036854775808})", false,
       invalid("limit", "probe_numbers",
               "invalid value: integer `9223372036854775808`, expected i64")},
      {&kNumbersRow, R"({"n":1,"id":1,"limit":"10"})", false,
       invalid("limit", "probe_numbers",
               "invalid type: string \"10\", expected i64")},
      {&kNumbersRow, R"({"n":1})", false, missing("id", "probe_numbers")},
      // [bool]
      {&kBoolRow, R"({"on":false})", true, "false"},
      {&kBoolRow, R"({"on":"true"})", false,
       invalid("on", "probe_bool",
               "invalid type: string \"true\", expected a boolean")},
      {&kBoolRow, R"({"on":1})", false,
       invalid("on", "probe_bool",
               "invalid type: integer `1`, expected a boolean")},
      // [list of texts], [object of texts] (opt)
      {&kListsRow, R"({"list":[],"map":{"k":"v"}})", true,
       R"({"list":[],"map":{"k":"v"}})"},
      {&kListsRow, R"({"list":["a",1]})", false,
       invalid("list", "probe_lists",
               "invalid type: integer `1`, expected a string")},
      {&kListsRow, R"({"list":"a"})", false,
       invalid("list", "probe_lists",
               "invalid type: string \"a\", expected a sequence")},
      {&kListsRow, R"({"list":[],"map":[]})", false,
       invalid("map", "probe_lists", "invalid type: sequence, expected a map")},
      {&kListsRow, R"({"list":[],"map":{"k":true}})", false,
       invalid("map", "probe_lists",
               "invalid type: boolean `true`, expected a string")},
      // [object]: fields named by the record; unknown fields ignored
      {&kRecordRow, R"({"rec":{"name":"n","extra":1}})", true,
       R"({"name":"n","size":"<none>"})"},
      {&kRecordRow, R"({"rec":{}})", false,
       invalid("rec", "probe_record", "missing field `name`")},
      {&kRecordRow, R"({"rec":{"name":"n","size":1.5}})", false,
       invalid("rec", "probe_record",
               "invalid type: floating point `1.5`, expected i32")},
      {&kRecordRow, R"({"rec":[]})", false,
       invalid("rec", "probe_record",
               "invalid type: sequence, expected struct Rec")},
      // calling window and managed state
      {&kStateRow, R"({"n":3})", true, R"({"count":7,"n":3,"window":"w-1"})",
       true},
      {&kStateRow, R"({"n":3})", false, not_managed_state},
      {&kStateRow, R"({"n":"3"})", false,
       invalid("n", "probe_state", "invalid type: string \"3\", expected i32")},
      {&kDbRow, R"({})", false,
       "state not managed for field `state` on command `probe_db`. You must "
       "call `.manage()` before using this command"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.row->name) + " " + c.args);
    // Each row is first checked against its handler, so a failed case is not caused by a row that
    // does not fit.
    ASSERT_EQ(quorrin::handler_mismatch(*c.row), "");
    auto result =
        extract_and_call(c.use_managed ? static_cast<shell::App &>(managed)
                                       : static_cast<shell::App &>(bare),
                         *c.row, Json::parse(c.args));
    // On failure, the message shows either the value or the error text.
    ASSERT_EQ(result.ok(), c.ok) << (result ? result->dump() : result.error());
    if (c.ok) {
      // Values are compared as parsed JSON, not as text.
      EXPECT_EQ(*result, Json::parse(c.expected));
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

// Where a parameter's value stands: the address of what the handler got.
util::Result<Json> probe_where(const Json &a, const std::string &s) {
  // The parameters' addresses are returned as integers for the test to compare.
  return Json{{"a", reinterpret_cast<std::uintptr_t>(&a)},
              {"s", reinterpret_cast<std::uintptr_t>(&s)}};
}
const CommandRow kWhereRow{"probe_where",
                           CommandKind::Sync,
                           {quorrin::json("a"), quorrin::text("s")},
                           quorrin::handler<&probe_where>()};

// A JSON or text parameter taken by const reference is the value inside
// the arguments, not a copy of it: a command that gets large arguments
// costs no more than it reads of them.
TEST(ArgumentExtraction, ConstReferencesReadTheArgumentsInPlace) {
  testing_support::TestApp app(1);
  shell::Invoke invoke;
  invoke.command = "probe_where";
  invoke.args = Json{{"a", Json::array({1, 2, 3})}, {"s", "text"}};
  // reply, unlike call, yields a variant whose Json alternative is read below.
  auto reply = kWhereRow.handler->reply(app, invoke, kWhereRow.args);
  ASSERT_TRUE(reply.ok()) << reply.error();
  // std::get throws if the reply holds another alternative.
  const Json &got = std::get<Json>(*reply);
  // Equal addresses show that the handler's references point into invoke.args.
  EXPECT_EQ(got["a"].get<std::uintptr_t>(),
            reinterpret_cast<std::uintptr_t>(&invoke.args["a"]));
  EXPECT_EQ(got["s"].get<std::uintptr_t>(),
            reinterpret_cast<std::uintptr_t>(
                &invoke.args["s"].get_ref<const std::string &>()));
}

// Optional JSON and text taken by pointer: the pointer goes into the
// arguments, nullptr stands for absent or null, and a text of another
// type is refused as an optional text taken by value is.
Json address_of(const void *where) {
  // A null pointer becomes JSON null; any other pointer becomes its address.
  return where ? Json(reinterpret_cast<std::uintptr_t>(where)) : Json(nullptr);
}
util::Result<Json> probe_where_opt(const Json *b, const std::string *t) {
  return Json{{"b", address_of(b)}, {"t", address_of(t)}};
}
const CommandRow kWhereOptRow{"probe_where_opt",
                              CommandKind::Sync,
                              {quorrin::opt_json("b"), quorrin::opt_text("t")},
                              quorrin::handler<&probe_where_opt>()};

TEST(ArgumentExtraction, OptionalPointersReadTheArgumentsInPlace) {
  ASSERT_EQ(quorrin::handler_mismatch(kWhereOptRow), "");
  // The same handler with b declared required in the row does not fit, because a pointer parameter
  // means an optional argument.
  const CommandRow required_row{"probe_where_opt",
                                CommandKind::Sync,
                                {quorrin::json("b"), quorrin::opt_text("t")},
                                quorrin::handler<&probe_where_opt>()};
  // Arguments are counted from 1 in the mismatch text, with the row's kind given first and then
  // the handler's.
  EXPECT_EQ(quorrin::handler_mismatch(required_row),
            "argument 1 (`b`) is JSON in the row, JSON (opt) in the handler");

  testing_support::TestApp app(1);
  struct Case {
    const char *args;
    std::string refused; // empty: answered
  };
  // Any JSON is accepted for b. Arguments that are not an object give both as absent. A present t
  // that is not a string is refused, while a null t is absent.
  const Case cases[] = {
      {R"({"b":{"k":[1,2,3]},"t":"text"})", ""},
      {R"({"b":false,"t":""})", ""},
      {R"({"b":"a string","t":"x","other":1})", ""},
      {R"({})", ""},
      {R"({"b":null,"t":null})", ""},
      {R"([1,2])", ""},
      {R"({"b":[1],"t":{"k":1}})",
       invalid("t", "probe_where_opt", "invalid type: map, expected a string")},
      {R"({"t":5})", invalid("t", "probe_where_opt",
                             "invalid type: integer `5`, expected a string")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    shell::Invoke invoke;
    invoke.command = "probe_where_opt";
    invoke.args = Json::parse(c.args);
    auto reply = kWhereOptRow.handler->reply(app, invoke, kWhereOptRow.args);
    if (!c.refused.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), c.refused);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The expected addresses are taken from invoke.args after the call, and null entries are
    // expected as nullptr.
    const Json *b = quorrin::find_arg(*invoke.args, "b");
    const Json *t = quorrin::find_arg(*invoke.args, "t");
    const Json expected{
        {"b", address_of(b && !b->is_null() ? b : nullptr)},
        {"t", address_of(t && !t->is_null() ? &t->get_ref<const std::string &>()
                                            : nullptr)}};
    EXPECT_EQ(std::get<Json>(*reply), expected);
  }
}

TEST(ArgumentExtraction, NotificationStateArg) {
  testing_support::TestApp app(1);
  shell::Invoke invoke;
  invoke.command = "set_notifications_count";
  // Before manage, the error names the field state and the invoke's command.
  auto missing_state = quorrin::notification_state_arg(app, invoke);
  ASSERT_FALSE(missing_state.ok());
  EXPECT_EQ(missing_state.error(),
            "state not managed for field `state` on command "
            "`set_notifications_count`. You must call `.manage()` before "
            "using this command");
  auto state = std::make_shared<quorrin::NotificationState>();
  app.manage(state);
  auto found = quorrin::notification_state_arg(app, invoke);
  ASSERT_TRUE(found.ok());
  // The same object comes back, shared rather than copied.
  EXPECT_EQ(found->get(), state.get());
}

TEST(ArgumentExtraction, HandlerThatDoesNotFitItsRowIsReported) {
  const CommandRow wrong{"probe_text",
                         CommandKind::Sync,
                         {quorrin::text("a"), quorrin::text("b")},
                         quorrin::handler<&probe_text>()};
  // Only the second argument differs in kind.
  EXPECT_EQ(quorrin::handler_mismatch(wrong),
            "argument 2 (`b`) is text in the row, text (opt) in the handler");
  const CommandRow short_row{"probe_text",
                             CommandKind::Sync,
                             {quorrin::text("a")},
                             quorrin::handler<&probe_text>()};
  // A row with fewer specs than the handler has parameters is reported by count.
  EXPECT_EQ(quorrin::handler_mismatch(short_row),
            "the row lists 1 arguments, the handler takes 2");
}

// --- the table
// ------------------------------------------------------------------

TEST(CommandTable, AllCommandsOnceWithTheirKinds) {
  const auto &table = quorrin::command_table();
  // The table holds exactly 160 rows.
  ASSERT_EQ(table.size(), 160u);
  std::set<std::string_view> names;
  std::map<CommandKind, int> kinds;
  for (const auto &row : table) {
    // set::insert reports false for a name seen before.
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate " << row.name;
    kinds[row.kind]++;
    // Rows with no handler are skipped by the fit check.
    if (row.handler) {
      EXPECT_EQ(quorrin::handler_mismatch(row), "") << row.name;
    }
  }
  // The three kinds add up to 160.
  EXPECT_EQ(kinds[CommandKind::Inline], 9);
  EXPECT_EQ(kinds[CommandKind::Sync], 68);
  EXPECT_EQ(kinds[CommandKind::Async], 83);

  // Commands with no registration are printed, and none of them may be found by find_command.
  const auto missing = quorrin::unregistered_commands();
  std::cout << "[ commands ] " << (160 - missing.size())
            << " of 160 registered; not registered yet (" << missing.size()
            << "):\n";
  for (auto name : missing) {
    std::cout << "  " << name << "\n";
    EXPECT_EQ(quorrin::find_command(name), nullptr);
  }
}

// --- dispatch through the shell's invoke path
// ------------------------------------

TEST(Dispatch, NamesOutsideTheTableAreNotFound) {
  testing_support::RunningApp running(2);
  struct Case {
    std::string command;
    std::string expected;
  };
  // Names match exactly: case, leading or trailing spaces, or a mere prefix all miss. The name is
  // echoed verbatim in the error, so an empty name leaves two spaces.
  const Case cases[] = {
      {"", "Command  not found"},
      {"Ombrel_engine_install", "Command Ombrel_engine_install not found"},
      {"ombrel_engine_install ", "Command ombrel_engine_install  not found"},
      {" ombrel_engine_install", "Command  ombrel_engine_install not found"},
      {"ombrel_engine", "Command ombrel_engine not found"},
  };
  for (const auto &c : cases) {
    auto answer = running.call(c.command, Json::object());
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, Json(c.expected));
  }
  // ombrel_engine_install answers null whatever its arguments, even when they are not an object.
  auto installed =
      running.call("ombrel_engine_install", Json{{"any", Json::array({1, 2})}});
  EXPECT_TRUE(installed.ok);
  EXPECT_EQ(installed.value, Json(nullptr));
  auto not_object = running.call("ombrel_engine_install", Json("text"));
  EXPECT_TRUE(not_object.ok);
}

TEST(Dispatch, OnlyPagesAtTheApplicationOriginMayCallCommands) {
  testing_support::RunningApp running(2);
  struct Case {
    const char *url;
    bool allowed;
  };
  // Only the quorrin scheme with host exactly localhost is allowed. Hosts that merely begin with
  // localhost, and other schemes, are refused.
  const Case cases[] = {
      {"quorrin://localhost", true},
      {"quorrin://localhost/index.html?x#y", true},
      {"quorrin://localhost.evil.example/", false},
      {"quorrin://localhostx", false},
      {"https://example.com/", false},
      {"http://localhost/", false},
  };
  int n = 0;
  for (const auto &c : cases) {
    shell::WindowOptions w;
    // Each case opens its own window with a unique label, and the call is made as that window.
    w.label = "w" + std::to_string(n++);
    w.url = c.url;
    ASSERT_TRUE(running.app().create_window(w).ok());
    auto answer =
        running.call("ombrel_engine_install", Json::object(), w.label);
    EXPECT_EQ(answer.ok, c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(answer.value,
                Json("Command ombrel_engine_install not allowed by ACL"));
    }
  }
}

TEST(ReplyConvention, ValuesResolveErrorsRejectUnwritableValuesReject) {
  struct Case {
    util::Result<Json> result;
    bool ok;
    Json expected;
  };
  // A value with success false still resolves, and an error rejects with its text. A value with
  // invalid UTF-8 in a value or in a key rejects with a description of the byte and its place.
  const Case cases[] = {
      {Json{{"success", false}, {"error", "no such record"}}, true,
       Json{{"success", false}, {"error", "no such record"}}},
      {Json(nullptr), true, Json(nullptr)},
      {util::err("error returned from database: (code: 1) boom"), false,
       Json("error returned from database: (code: 1) boom")},
      {Json{{"k", "ok\xff"}}, false,
       Json("invalid UTF-8 byte at index 2: 0xFF")},
      {Json{{"bad\xc3", 1}}, false,
       Json("incomplete UTF-8 string; last byte: 0xC3")},
  };
  for (const auto &c : cases) {
    testing_support::CaptureResponder responder;
    // The answer is taken before responding, and get() then gives what respond_json_result sent
    // through the responder.
    auto answer = responder.answer();
    quorrin::respond_json_result(responder, c.result);
    auto got = answer.get();
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.value, c.expected);
  }
}

} // namespace
