// The session and message commands against a real database.
#include <gtest/gtest.h>

#include <limits>

#include "app.hpp"
#include "compat_stubs/cowork_session_edits.hpp"
#include "cowork_commands.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"

namespace {

using util::Json;

// The listing read back as a value.
util::Result<Json> list_messages(const std::string &session_id,
                                 std::shared_ptr<ombrel::DbPool> pool) {
  // The command hands back serialized text rather than a value; an error is passed on as it is,
  // and only a successful text is parsed, so the tests can compare members instead of bytes.
  auto text = ombrel::cowork_list_messages(session_id, std::move(pool));
  if (!text) {
    return std::move(text).take_error();
  }
  return Json::parse(text->str());
}

// Each test gets its own database from init_db on the test app's paths, and a test clock that
// reads now_ at every call, so a test moves time forward by assigning now_ before a command that
// writes a time stamp.
class SessionCommandsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // init_db creates the schema; the pool it returns is shared by the helpers below and by every
    // command a test calls.
    auto pool = ombrel::init_db(app_.paths());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    // The lambda captures this, so the clock follows later changes to now_ rather than the value
    // it had at set-up.
    util::set_test_clock([this] { return now_; });
  }
  // Clearing the test clock keeps the lambda, which points at this fixture, from being called
  // after the fixture is gone.
  void TearDown() override { util::set_test_clock({}); }

  void add_session(const std::string &id, int64_t updated_at,
                   std::optional<std::string> mode = "local") {
    // Rows are written with SQL, not through the commands under test: created_at is always 100,
    // status is 'running', and a mode of nullopt stores SQL NULL, which the reading commands must
    // report as "local". ASSERT_TRUE inside this void helper leaves only the helper, not the test.
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO cowork_sessions (id, title, status, cwd, system_prompt, "
        "execution_mode, created_at, updated_at) VALUES (?, ?, 'running', "
        "'/w', 'sp', ?, ?, ?)",
        {id, "title " + id, mode ? ombrel::DbValue(*mode) : nullptr,
         int64_t{100}, updated_at}));
  }
  void add_row(const std::string &id, const std::string &session,
               std::optional<std::string> metadata, int64_t created_at,
               std::optional<int64_t> sequence) {
    // Writes a 'user' message whose content is "content " plus its id; a nullopt metadata or
    // sequence stores SQL NULL, so NULL handling can be checked apart from stored JSON null text.
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO cowork_messages (id, session_id, type, content, metadata, "
        "created_at, sequence) VALUES (?, ?, 'user', ?, ?, ?, ?)",
        {id, session, "content " + id,
         metadata ? ombrel::DbValue(*metadata) : nullptr, created_at,
         sequence ? ombrel::DbValue(*sequence) : nullptr}));
  }
  std::vector<std::string> listed_ids() {
    // Session ids in the order the list command returns them, with no agent given; the tests read
    // the sort by updated time from it.
    auto r = ombrel::cowork_list_sessions(std::nullopt, pool_);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    for (auto &s : r->at("sessions")) {
      out.push_back(s.at("id").get<std::string>());
    }
    return out;
  }
  Json session_row(const std::string &id) {
    auto r = ombrel::cowork_get_session(id, pool_);
    EXPECT_TRUE(r) << r.error();
    // The get command's "session" member, or a null value when the reply has none, as a not-found
    // reply does.
    return r->value("session", Json());
  }

  // Members are constructed in declaration order, so the temporary home exists before app_ and is
  // destroyed after it.
  testing_support::TempHome home_;
  testing_support::TestApp app_;
  std::shared_ptr<ombrel::DbPool> pool_;
  // The test clock's reading until a test changes it; it lies above the created_at of 100 that
  // add_session writes.
  int64_t now_ = 1'000;
};

const Json kSuccess = {{"success", true}};
// The reply of a refused command: a successful Result whose value reports the error, as opposed to
// a failed Result.
Json failure(const char *text) { return {{"error", text}, {"success", false}}; }

TEST_F(SessionCommandsTest, ListAndGetForms) {
  // b is written later (500 against 300) and with a NULL mode, so it lists first and shows how
  // NULL is read.
  add_session("a", 300);
  add_session("b", 500, std::nullopt);
  // Four messages for a: one without a sequence, two sharing sequence 3 with different created_at,
  // and metadata that is NULL, JSON null text, text that is not JSON, and a JSON object.
  add_row("m-null-seq", "a", std::nullopt, 50, std::nullopt);
  add_row("m-late", "a", R"({"k":1})", 20, 3);
  add_row("m-early", "a", "not json", 10, 3);
  add_row("m-first", "a", "null", 99, 1);

  // The same two sessions come back with and without an agent id, so the listing here does not
  // narrow by agent; the expected agentId is empty.
  for (const std::optional<std::string> &agent :
       {std::optional<std::string>(), std::optional<std::string>("agent-x")}) {
    auto listed = ombrel::cowork_list_sessions(agent, pool_);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->at("sessions").size(), 2u);
    EXPECT_EQ(listed->at("success"), true);
    // Index 0 is b because the list is newest first by updated_at.
    const Json &b = listed->at("sessions")[0];
    EXPECT_EQ(b, (Json{{"activeSkillIds", Json::array()},
                       {"agentId", ""},
                       {"claudeSessionId", nullptr},
                       {"createdAt", 100},
                       {"cwd", "/w"},
                       {"executionMode", "local"}, // NULL reads as local
                       {"id", "b"},
                       {"messages", Json::array()},
                       {"pinned", false},
                       {"status", "running"},
                       {"systemPrompt", "sp"},
                       {"title", "title b"},
                       {"updatedAt", 500}}));
    // The listing leaves messages empty even for a, which has four rows; only the get form fills
    // them.
    EXPECT_EQ(listed->at("sessions")[1].at("messages"), Json::array());
  }

  const Json a = session_row("a");
  const Json &messages = a.at("messages");
  std::vector<std::string> order;
  for (auto &m : messages) {
    order.push_back(m.at("id").get<std::string>());
  }
  // Order traced from the rows: the NULL sequence comes first, then sequence 1, then the two rows
  // sharing sequence 3, where created_at 10 (m-early) comes before 20 (m-late) although m-late was
  // inserted first.
  EXPECT_EQ(order, (std::vector<std::string>{"m-null-seq", "m-first", "m-early",
                                             "m-late"}));
  // The get form names created_at "timestamp" and carries neither sequence nor sessionId.
  EXPECT_EQ(messages[0], (Json{{"content", "content m-null-seq"},
                               {"id", "m-null-seq"},
                               {"metadata", nullptr},
                               {"timestamp", 50},
                               {"type", "user"}}));
  // In the get form NULL, JSON null text and text that is not JSON all read as null; only metadata
  // that parses keeps its value.
  EXPECT_EQ(messages[1].at("metadata"), nullptr); // JSON null
  EXPECT_EQ(messages[2].at("metadata"), nullptr); // not JSON
  EXPECT_EQ(messages[3].at("metadata"), (Json{{"k", 1}}));

  auto list = list_messages("a", pool_);
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->is_array());
  // The list form differs from the get form: it names the time createdAt, adds sequence and
  // sessionId, and reads NULL metadata as an empty object.
  EXPECT_EQ((*list)[0], (Json{{"content", "content m-null-seq"},
                              {"createdAt", 50},
                              {"id", "m-null-seq"},
                              {"metadata", Json::object()}, // NULL
                              {"sequence", nullptr},
                              {"sessionId", "a"},
                              {"type", "user"}}));
  // Unlike NULL, stored JSON null text stays null in the list form, while text that is not JSON
  // becomes an empty object.
  EXPECT_EQ((*list)[1].at("metadata"), nullptr);        // JSON null
  EXPECT_EQ((*list)[2].at("metadata"), Json::object()); // not JSON
  EXPECT_EQ((*list)[3].at("metadata"), (Json{{"k", 1}}));

  // Ids are matched exactly, not trimmed: an empty id and " a" find nothing; the get answers a
  // successful not-found reply and the listing an empty array, neither a failed Result.
  for (const char *id : {"", "missing", " a"}) {
    auto got = ombrel::cowork_get_session(id, pool_);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, failure("Session not found")) << id;
    auto none = list_messages(id, pool_);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, Json::array());
  }
}

TEST_F(SessionCommandsTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  add_session("a", 1);
  // Metadata holds a JSON string containing a byte that is not valid UTF-8; reading it for the
  // listing must not fail.
  add_row("m", "a", std::string("{\"k\":\"\xff\"}"), 1, 1);
  // The cast stores bytes that are not valid UTF-8 as TEXT in the content of every message row,
  // here only m.
  ASSERT_TRUE(pool_->execute(
      "UPDATE cowork_messages SET content = CAST(X'41FF42' AS TEXT)"));
  auto list = list_messages("a", pool_);
  ASSERT_TRUE(list);
  // The literal is split because a hex escape takes every hex digit that follows, so writing the B
  // right after \xBD would make it part of that escape.
  EXPECT_EQ((*list)[0].at("content"), "A\xEF\xBF\xBD"
                                      "B");
  EXPECT_EQ((*list)[0].at("metadata"), (Json{{"k", "\xEF\xBF\xBD"}}));
  // Serializing the listing afterwards must not throw, so the replacement left text that the
  // writer accepts.
  EXPECT_NO_THROW((void)util::dump_json(*list));
}

// Sessions left "running" by an earlier process (its turn cut off by its
// end) read "idle" once the program has started again, and the turn's reply
// is the note that says why, where the answer would be: in its empty
// placeholder, or after what the turn stored (none after a reply already
// stored); the others and every time stamp stay.
TEST_F(SessionCommandsTest, SessionsCutOffByAnEarlierEndAreClosedAtStart) {
  // One row stored before start-up; its id is built from the session id and its sequence.
  struct Message {
    std::string type;
    std::string content;
    int64_t sequence;
  };
  // running says whether the session is left 'running' before start-up; stored lists the rows
  // written before it.
  struct Case {
    std::string id;
    bool running;
    std::vector<Message> stored;
    // The messages listed after start-up, as type and content.
    std::vector<std::pair<std::string, std::string>> listed;
  };
  // The text start-up writes as the reply of a turn that the earlier process's end cut off.
  const std::string note(ombrel::kAppEndedReply);
  // Traced per case: an empty assistant placeholder gets the note as its content; a turn that
  // stored tool rows keeps its empty placeholder and gets the note after its last row; a lone
  // question, or no rows at all, gets a new assistant note; a non-empty assistant reply gets
  // nothing; a session not running is left alone.
  const std::vector<Case> cases = {
      {"placeholder",
       true,
       {{"user", "q", 1}, {"assistant", "", 2}},
       {{"user", "q"}, {"assistant", note}}},
      {"tools",
       true,
       {{"user", "q", 1},
        {"assistant", "", 2},
        {"tool_use", "", 12},
        {"tool_result", "r", 13}},
       {{"user", "q"},
        {"assistant", ""},
        {"tool_use", ""},
        {"tool_result", "r"},
        {"assistant", note}}},
      {"question only",
       true,
       {{"user", "q", 1}},
       {{"user", "q"}, {"assistant", note}}},
      {"empty", true, {}, {{"assistant", note}}},
      {"answered",
       true,
       {{"user", "q", 1}, {"assistant", "a", 2}},
       {{"user", "q"}, {"assistant", "a"}}},
      {"done",
       false,
       {{"user", "q", 1}, {"assistant", "", 2}},
       {{"user", "q"}, {"assistant", ""}}},
  };
  // Each session gets its own updated_at, 500 upward, so the check after start-up shows that no
  // time stamp was rewritten.
  int64_t updated_at = 500;
  for (const Case &c : cases) {
    add_session(c.id, updated_at++);
    // A session that is not running is set to 'completed', so start-up must leave it and its empty
    // placeholder alone.
    if (!c.running) {
      ASSERT_TRUE(pool_->execute(
          "UPDATE cowork_sessions SET status = 'completed' WHERE id = ?",
          {c.id}));
    }
    // The row id is the session id followed by the sequence, unique across all cases.
    for (const Message &m : c.stored) {
      ASSERT_TRUE(pool_->execute(
          "INSERT INTO cowork_messages (id, session_id, type, content, "
          "created_at, sequence) VALUES (?, ?, ?, ?, ?, ?)",
          {c.id + std::to_string(m.sequence), c.id, m.type, m.content,
           int64_t{100}, m.sequence}));
    }
  }

  // Start-up runs with the default services except two: init_db returns the fixture's seeded pool
  // instead of opening another, and start_bridge answers port 1 without starting anything.
  auto services = quorrin::default_startup_services();
  services.init_db =
      [this](shell::App &) -> util::Result<std::shared_ptr<ombrel::DbPool>> {
    return pool_;
  };
  services.start_bridge = [](shell::App &,
                             std::string) -> util::Result<uint16_t> {
    return uint16_t{1};
  };
  // setup_app_with runs the start-up, which is where sessions left running are closed.
  const auto started = quorrin::setup_app_with(app_, services);
  ASSERT_TRUE(started) << started.error();

  // Reset to read the same 500, 501, … values back in case order.
  updated_at = 500;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    const Json session = session_row(c.id);
    // Only sessions that were running change status, to "idle"; "completed" stays.
    EXPECT_EQ(session["status"], c.running ? "idle" : "completed");
    EXPECT_EQ(session["updatedAt"], updated_at++);
    auto listed = list_messages(c.id, pool_);
    ASSERT_TRUE(listed) << listed.error();
    // The whole listing is printed on a size mismatch to show which row was added or lost.
    ASSERT_EQ(listed->size(), c.listed.size()) << listed->dump();
    for (std::size_t i = 0; i < c.listed.size(); ++i) {
      const Json &m = (*listed)[i];
      EXPECT_EQ(m["type"], c.listed[i].first) << i;
      EXPECT_EQ(m["content"], c.listed[i].second) << i;
      // The note reads as a stopped turn's note, also when opened again.
      EXPECT_EQ(m["metadata"].value("stopped", false),
                c.listed[i].second == note)
          << i;
    }
  }
}

TEST_F(SessionCommandsTest, StopPinRenameChecksAndEffects) {
  // b is newer (20 against 10), so it lists first until a command writes a later time.
  add_session("a", 10);
  add_session("b", 20);
  using Fn = std::function<util::Result<Json>(const std::string &)>;
  struct Case {
    const char *name;
    Fn call;
    std::string id;
    Json expected;
  };
  const auto stop = [this](const std::string &id) {
    return quorrin::cowork_stop_session(id, pool_);
  };
  const auto pin = [this](const std::string &id) {
    // pin always pins; unpinning is checked separately below.
    return compat_stubs::cowork_set_session_pinned(app_, id, true, pool_);
  };
  // rename is a factory: it fixes the title and returns a call taking only the id, so every case
  // has the same shape.
  const auto rename = [this](const std::string &title) {
    return [this, title](const std::string &id) {
      return compat_stubs::cowork_rename_session(app_, id, title, pool_);
    };
  };
  // The id is checked before the title, so both blank reports the id; a title of a space and the
  // ideographic space U+3000 counts as blank, so the trim covers more than ASCII white space.
  // Unknown ids answer plain success.
  const Case cases[] = {
      {"stop blank", stop, "  ", failure("Missing sessionId")},
      {"pin blank", pin, "\t", failure("Missing sessionId")},
      {"rename blank id", rename("T"), "", failure("Missing sessionId")},
      {"rename both blank", rename(" "), " ", failure("Missing sessionId")},
      {"rename blank title", rename(" \u3000"), "a", failure("Missing title")},
      {"stop unknown", stop, "zzz", kSuccess},
      {"pin unknown", pin, "zzz", kSuccess},
      {"rename unknown", rename("T"), "zzz", kSuccess},
  };
  for (const auto &c : cases) {
    auto r = c.call(c.id);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  // None of the cases wrote anything: b (20) still lists above a (10).
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "a"}));
  // A pin or a rename tells the pages, which may list the session in
  // another window; a refusal or an unknown id changed nothing and says
  // nothing.
  const auto changes = [this] {
    return app_.events_named("cowork_sessions_changed").size();
  };
  EXPECT_EQ(changes(), 0u);

  // Stop sets a to "idle" and its updatedAt to the clock, 2000, which moves it above b.
  now_ = 2'000;
  ASSERT_TRUE(quorrin::cowork_stop_session("a", pool_));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(session_row("a").at("status"), "idle");
  EXPECT_EQ(session_row("a").at("updatedAt"), 2'000);

  // Once pinned, b, last written at 20, lists above a, written at 2000.
  now_ = 3'000;
  ASSERT_TRUE(compat_stubs::cowork_set_session_pinned(app_, "b", true, pool_));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(session_row("b").at("pinned"), true);
  // Unpinning writes pinned false back; no order is checked after it.
  ASSERT_TRUE(compat_stubs::cowork_set_session_pinned(app_, "b", false, pool_));
  EXPECT_EQ(session_row("b").at("pinned"), false);

  now_ = 4'000;
  // The leading spaces and the trailing space and newline are trimmed before the title is stored.
  ASSERT_TRUE(
      compat_stubs::cowork_rename_session(app_, "a", "  New name \n", pool_));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(session_row("a").at("title"), "New name");
  // Stop wrote status and time but sent no change event; pin, unpin and rename sent one each.
  EXPECT_EQ(changes(), 3u); // pin, unpin, rename
  EXPECT_EQ(app_.events_named("cowork_sessions_changed").back().payload,
            Json::object());
}

TEST_F(SessionCommandsTest, Deletes) {
  add_session("a", 1);
  add_session("b", 2);
  add_session("c", 3);
  // Each session has one message, so the test can check that messages go with their session.
  add_row("a1", "a", std::nullopt, 1, 1);
  add_row("b1", "b", std::nullopt, 1, 1);
  add_row("c1", "c", std::nullopt, 1, 1);

  // An unknown or empty id still answers success.
  for (const char *id : {"missing", ""}) {
    auto r = ombrel::cowork_delete_session(app_, id, pool_);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kSuccess);
  }
  // Every delete tells the pages, which may show the session in another
  // window; an empty list deletes nothing and says nothing.
  const auto changes = [this] {
    return app_.events_named("cowork_sessions_changed").size();
  };
  // Both deletes of nothing sent a change event, one each; only the batch command stays silent on
  // an empty list.
  EXPECT_EQ(changes(), 2u);
  auto one = ombrel::cowork_delete_session(app_, "a", pool_);
  ASSERT_TRUE(one);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"c", "b"}));
  // The listing of a is empty: its message went with the session.
  EXPECT_EQ(*list_messages("a", pool_), Json::array());
  EXPECT_EQ(changes(), 3u);
  EXPECT_EQ(app_.events_named("cowork_sessions_changed").back().payload,
            Json::object());

  // An empty batch answers success and sends no event.
  auto none = quorrin::cowork_delete_sessions(app_, {}, pool_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, kSuccess);
  EXPECT_EQ(changes(), 3u);
  // One batch with an unknown id mixed in: every known session goes, and the whole batch sends a
  // single event (3 to 4).
  auto many = quorrin::cowork_delete_sessions(app_, {"x", "c", "b"}, pool_);
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, kSuccess);
  EXPECT_EQ(changes(), 4u);
  EXPECT_TRUE(listed_ids().empty());
  // No message rows remain for any session.
  auto left = pool_->query_one("SELECT COUNT(*) AS n FROM cowork_messages");
  EXPECT_EQ(*(*left)->i64("n"), 0);
}

TEST_F(SessionCommandsTest, ADeleteThatFailsLeavesTheMessages) {
  add_session("a", 1);
  add_session("b", 2);
  add_row("a1", "a", std::nullopt, 1, 1);
  add_row("b1", "b", std::nullopt, 1, 1);
  // The trigger aborts every delete from cowork_sessions with the text 'kept'.
  ASSERT_TRUE(pool_->execute(
      "CREATE TRIGGER keep BEFORE DELETE ON cowork_sessions BEGIN SELECT "
      "RAISE(ABORT, 'kept'); END"));
  // The single delete fails and passes the database's error text on.
  auto r = ombrel::cowork_delete_session(app_, "a", pool_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("kept"), std::string::npos) << r.error();
  // a's message is still stored after the refused session delete.
  EXPECT_EQ(list_messages("a", pool_)->size(), 1u);

  auto many = quorrin::cowork_delete_sessions(app_, {"a", "b"}, pool_);
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, kSuccess); // failures are not reported
  EXPECT_EQ(list_messages("b", pool_)->size(), 1u);
  // Both sessions remain.
  EXPECT_EQ(listed_ids().size(), 2u);
}

TEST_F(SessionCommandsTest, DatabaseErrorsReject) {
  // Dropping the message table makes every command that reads or writes messages fail, while
  // sessions can still be inserted.
  ASSERT_TRUE(pool_->execute("DROP TABLE cowork_messages"));
  add_session("a", 1);
  // Each fails with the database error rather than a success false reply.
  for (auto r :
       {ombrel::cowork_get_session("a", pool_), list_messages("a", pool_),
        ombrel::cowork_delete_session(app_, "a", pool_),
        ombrel::cowork_add_message("a", Json::object(), pool_)}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("no such table"), std::string::npos) << r.error();
  }
  // With the session table gone too, the session commands fail the same way.
  ASSERT_TRUE(pool_->execute("DROP TABLE cowork_sessions"));
  for (auto r :
       {ombrel::cowork_list_sessions(std::nullopt, pool_),
        quorrin::cowork_stop_session("a", pool_),
        compat_stubs::cowork_set_session_pinned(app_, "a", true, pool_),
        compat_stubs::cowork_rename_session(app_, "a", "t", pool_)}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("no such table"), std::string::npos) << r.error();
  }
  // The batch delete answers success even when every delete in it fails.
  auto ignored = quorrin::cowork_delete_sessions(app_, {"a"}, pool_);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(*ignored, kSuccess);
}

TEST_F(SessionCommandsTest, AddMessage) {
  constexpr int64_t kNow = INT64_MIN; // stands for the time of the call
  struct Case {
    const char *name;
    Json message;
    std::string type;
    std::string content;
    std::optional<std::string> metadata;
    int64_t created_at;
    std::optional<int64_t> sequence;
    Json listed_metadata;
  };
  // Traced from the cases: a message that is not an object, or members of the wrong JSON type,
  // fall back to type "user", empty content, metadata "{}", the clock's time and no sequence;
  // metadata is stored as serialized JSON with its keys sorted; unknown members are ignored.
  const Case cases[] = {
      {"empty object", Json::object(), "user", "", "{}", kNow, std::nullopt,
       Json::object()},
      {"null", Json(nullptr), "user", "", "{}", kNow, std::nullopt,
       Json::object()},
      {"string", Json("hi"), "user", "", "{}", kNow, std::nullopt,
       Json::object()},
      {"array", Json::array({1}), "user", "", "{}", kNow, std::nullopt,
       Json::object()},
      {"all members",
       {{"type", "assistant"},
        {"content", "c"},
        {"metadata", {{"b", 1}, {"a", 2}}},
        {"createdAt", 77},
        {"sequence", 9},
        {"other", true}},
       "assistant",
       "c",
       R"({"a":2,"b":1})",
       77,
       9,
       Json{{"a", 2}, {"b", 1}}},
      {"metadata null",
       {{"metadata", nullptr}},
       "user",
       "",
       "null",
       kNow,
       std::nullopt,
       Json(nullptr)},
      {"metadata string",
       {{"metadata", "x"}},
       "user",
       "",
       "\"x\"",
       kNow,
       std::nullopt,
       Json("x")},
      {"wrong member types",
       {{"type", 1}, {"content", 2}, {"createdAt", 1.5}, {"sequence", "3"}},
       "user",
       "",
       "{}",
       kNow,
       std::nullopt,
       Json::object()},
      {"createdAt as text, sequence fractional",
       {{"createdAt", "77"}, {"sequence", 2.5}},
       "user",
       "",
       "{}",
       kNow,
       std::nullopt,
       Json::object()},
      {"sequence 2^32+5",
       {{"sequence", (int64_t{1} << 32) + 5}},
       "user",
       "",
       "{}",
       kNow,
       5,
       Json::object()},
      {"sequence 2^31",
       {{"sequence", int64_t{1} << 31}},
       "user",
       "",
       "{}",
       kNow,
       -(int64_t{1} << 31),
       Json::object()},
      {"createdAt beyond 64 bits",
       {{"createdAt", UINT64_MAX}},
       "user",
       "",
       "{}",
       kNow,
       std::nullopt,
       Json::object()},
      {"negative values",
       {{"createdAt", -5}, {"sequence", -1}},
       "user",
       "",
       "{}",
       -5,
       -1,
       Json::object()},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes to its own session, s0, s1, …, so each listing holds one message.
    const std::string sid = "s" + std::to_string(n++);
    // All sessions start at updated_at 1, so the add must write a later time for its session to
    // list first.
    add_session(sid, 1);
    // The clock moves 10 per case, so each add writes a time no earlier session has.
    now_ += 10;
    auto added = ombrel::cowork_add_message(sid, c.message, pool_);
    ASSERT_TRUE(added) << added.error();
    // The reply carries only the id.
    ASSERT_EQ(added->size(), 1u);
    const std::string id = added->at("id").get<std::string>();
    // With no id given, one of 36 characters is generated.
    EXPECT_EQ(id.size(), 36u);
    auto row =
        pool_->query_one("SELECT * FROM cowork_messages WHERE id = ?", {id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(*(*row)->text("type"), c.type);
    EXPECT_EQ(*(*row)->text("content"), c.content);
    EXPECT_EQ(*(*row)->opt_text("metadata"), c.metadata);
    EXPECT_EQ(*(*row)->i64("created_at"),
              c.created_at == kNow ? now_ : c.created_at);
    // A sequence keeps its low 32 bits read as signed: 2^32+5 = 4294967301 stores 5, and 2^31 =
    // 2147483648 stores -2147483648; a createdAt above the signed 64-bit range is ignored like a
    // wrong type, while negative values are kept.
    EXPECT_EQ(*(*row)->opt_i64("sequence"), c.sequence);
    EXPECT_EQ(listed_ids().front(), sid); // the session moves to the top
    EXPECT_EQ(list_messages(sid, pool_)->at(0).at("metadata"),
              c.listed_metadata);
  }

  // A given id is kept as it is; a second add with the same id fails on the table's UNIQUE
  // constraint.
  auto with_id = ombrel::cowork_add_message("s0", {{"id", "fixed"}}, pool_);
  ASSERT_TRUE(with_id);
  EXPECT_EQ(*with_id, (Json{{"id", "fixed"}}));
  auto again = ombrel::cowork_add_message("s0", {{"id", "fixed"}}, pool_);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("UNIQUE"), std::string::npos) << again.error();
  // An empty id is stored as given, not replaced by a generated one.
  auto empty_id = ombrel::cowork_add_message("s0", {{"id", ""}}, pool_);
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(*empty_id, (Json{{"id", ""}}));
  // An unknown session fails with the database's foreign key error.
  auto orphan = ombrel::cowork_add_message("nobody", Json::object(), pool_);
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(SessionCommandsTest, UpdateMessage) {
  add_session("a", 1);
  // One message whose stored metadata is {"old":true}.
  add_row("m", "a", R"({"old":true})", 1, 1);
  struct Case {
    const char *name;
    std::string id;
    Json updates;
    std::string content;
    std::optional<std::string> metadata;
  };
  // The cases run in order on the same row, so each expected value includes what earlier cases
  // wrote: updates that are not an object, a content that is not a string and an unknown id change
  // nothing; a metadata object is stored with sorted keys; a null metadata is stored as the text
  // "null".
  const Case cases[] = {
      {"not an object", "m", Json::array({1}), "content m", R"({"old":true})"},
      {"content a number",
       "m",
       {{"content", 5}},
       "content m",
       R"({"old":true})"},
      {"unknown id",
       "zz",
       {{"content", "x"}, {"metadata", 1}},
       "content m",
       R"({"old":true})"},
      {"metadata object",
       "m",
       {{"metadata", {{"z", 1}, {"a", Json::array()}}}},
       "content m",
       R"({"a":[],"z":1})"},
      {"content and null metadata",
       "m",
       {{"content", "new"}, {"metadata", nullptr}},
       "new",
       "null"},
  };
  // The clock is set far from the session's updated_at of 1, so any write of the time would show.
  now_ = 9'999;
  for (const auto &c : cases) {
    auto r = ombrel::cowork_update_message(c.id, c.updates, pool_);
    ASSERT_TRUE(r) << c.name;
    // Every update answers null, even for an unknown id.
    EXPECT_EQ(*r, Json(nullptr)) << c.name;
    auto row = pool_->query_one("SELECT * FROM cowork_messages WHERE id = 'm'");
    EXPECT_EQ(*(*row)->text("content"), c.content) << c.name;
    EXPECT_EQ(*(*row)->opt_text("metadata"), c.metadata) << c.name;
  }
  EXPECT_EQ(session_row("a").at("updatedAt"), 1); // not touched
}

// The listing is written straight into text; it holds the bytes the value
// form of every row would be written as, whatever the rows hold.
TEST_F(SessionCommandsTest, ListingTextMatchesTheValueFormOfEveryRow) {
  add_session("a", 1);
  // 2 << 20 is 2,097,152 bytes of content.
  const std::string huge(2 << 20, 'h');
  struct Case {
    std::string id, type, content;
    std::optional<std::string> metadata;
    int64_t created_at;
    std::optional<int64_t> sequence;
  };
  // Rows chosen to stress the writer: control characters and quotes that need escaping, multi-byte
  // text, numbers written in forms like 2.50 and -0.0, the 64-bit limits, bytes that are not
  // UTF-8, metadata that is not JSON, arrays nested 200 deep, a JSON scalar, and large content and
  // metadata.
  const Case cases[] = {
      {"plain", "user", "hello", R"({"skillIds":[]})", 1, 1},
      {"empty", "", "", std::nullopt, 0, std::nullopt},
      {"controls", "assistant", "\b\t\n\f\r\x01\x1f\x7f \" \\ /", "null", -5,
       -1},
      {"unicode \xe2\x82\xac", "tool_use",
       "\xc3\xa9\xf0\x9f\x98\x80\xe4\xb8\xad",
       R"({ "z" : "\u00e9\ud83d\ude00", "a" : [1.0, 2.50, 1e3, -0.0] })",
       std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::min()},
      {"invalid \xff", "x\xc3", "A\xffZ\xe2\x82", "{\"k\":\"\xff\"}", 2, 2},
      {"not json", "user", huge, "{broken", 3, 3},
      {"deep", "user", "d", std::string(200, '[') + std::string(200, ']'), 4,
       4},
      {"scalar", "user", "s", "\"text\"", 5, 5},
      {"huge metadata", "user", "m",
       "{\"v\":\"" + std::string(4096, 'm') + "\"}", 6, 6},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO cowork_messages (id, session_id, type, content, metadata, "
        "created_at, sequence) VALUES (?, 'a', ?, ?, ?, ?, ?)",
        {c.id, c.type, c.content,
         c.metadata ? ombrel::DbValue(*c.metadata) : nullptr, c.created_at,
         c.sequence ? ombrel::DbValue(*c.sequence) : nullptr}));
  }
  auto expected = [&](const std::string &session) {
    Json list = Json::array();
    // The expected text is built from the value forms: each row read by session_message_rows,
    // turned into its list form, and the array serialized, so the streamed text must match it byte
    // for byte.
    const auto rows = ombrel::session_message_rows(*pool_, session);
    for (const auto &row : *rows) {
      auto form = ombrel::message_list_form(row);
      EXPECT_TRUE(form) << form.error();
      list.push_back(*form);
    }
    return util::dump_json(list);
  };
  auto text = ombrel::cowork_list_messages("a", pool_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->str(), expected("a"));
  // Every inserted row appears once.
  EXPECT_EQ(Json::parse(text->str()).size(), std::size(cases));
  // An unknown session lists as the two characters of an empty array.
  EXPECT_EQ(ombrel::cowork_list_messages("none", pool_)->str(), "[]");

  // A column that cannot be read as the form wants fails as the value form
  // does, with the same text.
  ASSERT_TRUE(pool_->execute(
      "UPDATE cowork_messages SET sequence = 'not a number' WHERE id = "
      "'plain'"));
  auto bad = ombrel::cowork_list_messages("a", pool_);
  ASSERT_FALSE(bad);
  // The expected error is the one from the first row, in listing order, whose value form fails.
  const auto rows = *ombrel::session_message_rows(*pool_, "a");
  std::string first_error;
  for (const auto &row : rows) {
    if (auto form = ombrel::message_list_form(row); !form) {
      first_error = form.error();
      break;
    }
  }
  EXPECT_EQ(bad.error(), first_error);
}

} // namespace
