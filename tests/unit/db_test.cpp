/*
 * Exercises the database layer against a fresh temporary home folder in each test: init_db
 * creating and reopening the schema and data folder, the key–value helpers, row accessors,
 * transactions and pool shutdown. Each test builds a TempHome first so the resolver's paths fall
 * inside it, then opens a pool with open_db and checks results through plain SQL on sqlite_master
 * or the tables. The helpers schema_objects and count_of turn query results into comparable values
 * and record failures with EXPECT rather than stopping the test. The test clock and XDG_DATA_HOME
 * are process-wide, so the tests that set them reset them before finishing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include "ombrel/db.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel::DbPool;
using testing_support::TempHome;

// Every test resolves paths under the same application name, which the path checks below repeat as
// the folder name.
shell::PathResolver resolver() {
  return shell::PathResolver("io.quorrin.test");
}

// A failed init is recorded with its error text and gives nullptr, so each caller asserts on the
// pointer before using it.
std::shared_ptr<DbPool> open_db() {
  auto pool = ombrel::init_db(resolver());
  EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error());
  return pool.ok() ? *pool : nullptr;
}

// Each schema object becomes type:name:sql in a fixed order; objects whose sql is NULL, such as
// automatic constraint indexes, are left out, so two lists are equal only when every stored
// definition is the same text.
std::vector<std::string> schema_objects(DbPool &pool) {
  auto rows = pool.query(
      "SELECT type || ':' || name || ':' || sql AS o FROM sqlite_master "
      "WHERE sql IS NOT NULL ORDER BY type, name");
  EXPECT_TRUE(rows.ok());
  std::vector<std::string> out;
  for (auto &r : *rows) {
    out.push_back(*r.text("o"));
  }
  return out;
}

// Expects exactly one row with an integer column named n, which is why every caller aliases
// count(*) AS n.
int count_of(DbPool &pool, const std::string &sql) {
  auto row = pool.query_one(sql);
  EXPECT_TRUE(row.ok() && row->has_value());
  return *(*row)->i32("n");
}

TEST(InitDb, NewFolderGetsEightTablesTwoIndexesPrivateFiles) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  EXPECT_EQ(count_of(*pool, "SELECT count(*) AS n FROM sqlite_master WHERE "
                            "type = 'table'"),
            8);
  // The sql IS NOT NULL filter drops the indexes SQLite makes itself for UNIQUE and PRIMARY KEY
  // constraints, so only explicit CREATE INDEX statements are counted.
  EXPECT_EQ(count_of(*pool, "SELECT count(*) AS n FROM sqlite_master WHERE "
                            "type = 'index' AND sql IS NOT NULL"),
            2);
  // With XDG_DATA_HOME unset, the data folder is expected under the home's .local/share; masking
  // with 0777 drops the file-type bits before comparing permissions.
  const fs::path dir = home.path() / ".local/share/io.quorrin.test";
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "vantorel.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A second init on the same folder must leave every schema definition unchanged and keep the row
// written through the first pool.
TEST(InitDb, SecondStartChangesNothing) {
  TempHome home;
  auto first = open_db();
  ASSERT_TRUE(first);
  ASSERT_TRUE(ombrel::kv_set(*first, "k", "v").ok());
  const auto before = schema_objects(*first);
  auto second = open_db();
  ASSERT_TRUE(second);
  EXPECT_EQ(schema_objects(*second), before);
  EXPECT_EQ(*ombrel::kv_get(*second, "k"), std::optional<std::string>("v"));
}

// Messages go with their session, but runs go only with their task: deleting session s1 removes m1
// and keeps r1, and deleting task t1 then removes r1, which also shows foreign keys are enforced
// on pool connections.
TEST(InitDb, ForeignKeyCascadesAct) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  const std::vector<std::string> setup = {
      "INSERT INTO cowork_sessions (id, title, cwd, created_at, updated_at) "
      "VALUES ('s1', 't', '/', 1, 1)",
      "INSERT INTO cowork_messages (id, session_id, type, content, created_at) "
      "VALUES ('m1', 's1', 'user', 'hi', 1)",
      "INSERT INTO scheduled_tasks (id, name, schedule_json, payload_json, "
      "created_at, updated_at) VALUES ('t1', 'n', '{}', '{}', 1, 1)",
      "INSERT INTO scheduled_task_runs (id, task_id, task_name, session_id, "
      "status, started_at) VALUES ('r1', 't1', 'n', 's1', 'ok', 1)",
      "DELETE FROM cowork_sessions WHERE id = 's1'",
  };
  for (auto &sql : setup) {
    ASSERT_TRUE(pool->execute(sql).ok()) << sql;
  }
  EXPECT_EQ(count_of(*pool, "SELECT count(*) AS n FROM cowork_messages"), 0);
  // A run naming a deleted session stays.
  EXPECT_EQ(count_of(*pool, "SELECT count(*) AS n FROM scheduled_task_runs"),
            1);
  ASSERT_TRUE(
      pool->execute("DELETE FROM scheduled_tasks WHERE id = 't1'").ok());
  EXPECT_EQ(count_of(*pool, "SELECT count(*) AS n FROM scheduled_task_runs"),
            0);
}

// The two ids differ so only the name collides; the text carries SQLite's extended code 2067 for a
// UNIQUE failure and the table.column of the constraint.
TEST(InitDb, UniqueNameErrorText) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  const char *sql =
      "INSERT INTO mcp_servers (id, name, created_at, updated_at) "
      "VALUES (?, 'same', 1, 1)";
  ASSERT_TRUE(pool->execute(sql, {std::string("a")}).ok());
  auto second = pool->execute(sql, {std::string("b")});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "error returned from database: (code: 2067) UNIQUE "
                            "constraint failed: mcp_servers.name");
}

// With .local a regular file, creating the folder below it fails with ENOTDIR, and init_db is
// expected to return just that system message with no prefix.
TEST(InitDb, FolderThatCannotBeCreatedGivesTheErrorText) {
  TempHome home;
  // A regular file where the data folder's parent should be.
  std::ofstream(home.path() / ".local").put('x');
  auto pool = ombrel::init_db(resolver());
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error(), "Not a directory");
}

// The ?, = and # in the folder name would be read as query and fragment if the path were parsed as
// a URI; the file must appear at the literal path, and the write shows the connection is not
// read-only.
TEST(InitDb, PathWithUrlCharactersOpensThatFile) {
  TempHome home;
  const fs::path data = home.path() / "odd?mode=ro#x";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto pool = open_db();
  // Unset before any assertion so a failing check cannot leave the variable set for later tests.
  unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(pool);
  EXPECT_TRUE(fs::exists(data / "io.quorrin.test" / "vantorel.sqlite"));
  EXPECT_TRUE(ombrel::kv_set(*pool, "k", "v").ok());
}

TEST(Kv, UpsertKeepsOneRowWithTheLaterValue) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  // A key that was never written reads as ok with no value, not as an error.
  auto missing = ombrel::kv_get(*pool, "never");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // kv_set stamps updated_at from the overridable clock; writing at 1000 and then at 2000 shows
  // which write the single surviving row came from.
  util::set_test_clock([] { return int64_t{1000}; });
  ASSERT_TRUE(ombrel::kv_set(*pool, "key", "a").ok());
  util::set_test_clock([] { return int64_t{2000}; });
  ASSERT_TRUE(ombrel::kv_set(*pool, "key", "b").ok());
  // An empty function restores the real clock for later tests.
  util::set_test_clock({});

  auto rows = pool->query("SELECT value, updated_at FROM kv WHERE key = 'key'");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].text("value"), "b");
  EXPECT_EQ(*(*rows)[0].i64("updated_at"), 2000);
}

// A kv table with columns k and v made beforehand is kept by init_db, so kv_get fails with
// SQLite's missing-column text and kv_set fails too.
TEST(Kv, TableWithOtherColumnsIsLeftAndReadsFail) {
  TempHome home;
  const fs::path dir = home.path() / ".local/share/io.quorrin.test";
  fs::create_directories(dir);
  {
    // The enclosing scope releases this raw pool before init_db opens the same file.
    auto raw = DbPool::open(dir / "vantorel.sqlite");
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE((*raw)->execute("CREATE TABLE kv (k TEXT, v TEXT)").ok());
  }
  auto pool = open_db();
  ASSERT_TRUE(pool);
  auto got = ombrel::kv_get(*pool, "x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "error returned from database: (code: 1) no such column: value");
  EXPECT_FALSE(ombrel::kv_set(*pool, "x", "y").ok());
}

// Eight threads each write 50 distinct keys through one pool, 8 × 50 = 400 rows, and none may
// fail, so contention between connections must not surface as errors.
TEST(Kv, ConcurrentWritersAllSucceed) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!ombrel::kv_set(
                 *pool, "k" + std::to_string(t) + "-" + std::to_string(i), "v")
                 .ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_of(*pool, "SELECT count(*) AS n FROM kv"), 400);
}

// Reads check the storage class: TEXT is not read as an integer nor an integer as text; 5000000000
// exceeds the int32 maximum of 2147483647, so i32 fails while i64 succeeds; NULL is no value
// through opt_ reads.
TEST(Row, ReadsCheckColumnAndStorageClass) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  auto row = pool->query_one("SELECT 'x' AS t, 5000000000 AS big, NULL AS n");
  ASSERT_TRUE(row.ok() && row->has_value());
  const auto &r = **row;
  EXPECT_EQ(*r.text("t"), "x");
  EXPECT_FALSE(r.i64("t").ok());
  EXPECT_FALSE(r.text("big").ok());
  EXPECT_EQ(*r.i64("big"), 5000000000);
  EXPECT_FALSE(r.i32("big").ok());
  EXPECT_FALSE(r.opt_text("n")->has_value());
  EXPECT_FALSE(r.opt_i64("n")->has_value());
  EXPECT_FALSE(r.text("nope").ok());
  EXPECT_EQ(r.text("nope").error(), "no column found for name: nope");
}

// A query callback reads the columns of the statement in place; a copy of
// its row keeps the values of that step after the statement has moved on,
// and both read every column as a held row does.
TEST(Row, CallbackRowViewsTheStepAndItsCopiesHoldTheirValues) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  // Forty rows: n is i, t is i padded with leading zeros to 300 characters, o is NULL for odd i
  // and e followed by i for even i, and f is a real.
  constexpr const char *kSql =
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE "
      "i < 40) SELECT i AS n, printf('%0300d', i) AS t, CASE WHEN i % 2 THEN "
      "NULL ELSE 'e' || i END AS o, 1.5 AS f FROM r";
  // Builds the expected t for i as printf's %0300d does: 300 minus the digit count zeros, then the
  // digits, so 7 gives 299 zeros and 7.
  auto long_text = [](int64_t i) {
    std::string digits = std::to_string(i);
    return std::string(300 - digits.size(), '0') + digits;
  };
  // Every read of a row, errors included, as text.
  auto reads = [](const ombrel::Row &row) {
    // Errors print with an error prefix, optional results print their value or (null), and plain
    // results print as they are; the requires-expression picks the branch at compile time by
    // whether the result holds an optional.
    auto show = [](const auto &r) -> std::string {
      if (!r) {
        return "error: " + r.error();
      }
      if constexpr (requires { r->has_value(); }) {
        return *r ? std::string(**r) : std::string("(null)");
      } else {
        return std::string(*r);
      }
    };
    std::vector<std::string> out;
    // Five reads per column in this fixed order, so entry 5*k+j of a row's list is read j of the
    // k-th column.
    for (const char *column : {"n", "t", "o", "f", "missing"}) {
      out.push_back(show(row.text(column)));
      out.push_back(show(row.text_view(column)));
      out.push_back(show(row.opt_text(column)));
      out.push_back(show(row.opt_text_view(column)));
      auto n = row.opt_i64(column);
      out.push_back(n ? (*n ? std::to_string(**n) : "(null)")
                      : "error: " + n.error());
    }
    return out;
  };
  std::vector<ombrel::Row> copies;
  std::vector<std::vector<std::string>> seen;
  // The callback's row reads the statement in place; the copies pushed here are read only after
  // stepping has ended, so they must keep each step's own values.
  auto status = pool->each_row(kSql, {}, [&](const ombrel::Row &row) {
    const int64_t i = *row.i64("n");
    EXPECT_EQ(*row.text_view("t"), long_text(i));
    seen.push_back(reads(row));
    copies.push_back(row);
    // An ok status lets the iteration go on to the next step.
    return util::Status{};
  });
  ASSERT_TRUE(status) << status.error();
  // The same query held in full gives a third source whose reads must match the callback's row by
  // row.
  auto held = pool->query(kSql);
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(copies.size(), 40u);
  ASSERT_EQ(held->size(), 40u);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(*copies[i].text_view("t"), long_text(int64_t(i) + 1));
    EXPECT_EQ(reads(copies[i]), seen[i]) << "row " << i;
    EXPECT_EQ(reads((*held)[i]), seen[i]) << "row " << i;
    // Copy-assigning over a row taken from the held result checks assignment as well as copy
    // construction.
    ombrel::Row assigned = (*held)[0];
    assigned = copies[i];
    EXPECT_EQ(reads(assigned), seen[i]) << "row " << i;
  }
  // Entry 2*5+0 is text() of o: row 0 has i = 1, odd, so o is NULL and text fails, while row 1 has
  // i = 2, so o is e2.
  EXPECT_EQ(seen[0][2 * 5 + 0], "error: error occurred while decoding column "
                                "\"o\": mismatched types; expected TEXT but "
                                "found NULL");
  EXPECT_EQ(seen[1][2 * 5 + 0], "e2");
}

TEST(Transaction, ErrorRollsBackEveryStatement) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  auto status =
      pool->transaction_void([](ombrel::Connection &c) -> util::Status {
        auto a =
            c.execute("INSERT INTO kv (key, value, updated_at) VALUES ('a', "
                      "'1', 1)");
        if (!a) {
          return std::move(a).take_error();
        }
        // This insert leaves out updated_at and is expected to fail; the count of 0 then shows the
        // first insert on the same connection was undone too.
        auto b = c.execute("INSERT INTO kv (key, value) VALUES ('b', '2')");
        if (!b) {
          return std::move(b).take_error();
        }
        return {};
      });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(count_of(*pool, "SELECT count(*) AS n FROM kv"), 0);
}

// Closing the pool as the process ends: a statement under way finishes
// and is kept, nothing starts afterwards, and a connection that never comes
// back ends the wait at the limit.
TEST(DbPoolClose, IdleConnectionsCloseAndLaterCallsFail) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(ombrel::kv_set(*pool, "k", "v").ok());
  // A close that finishes within its limit returns true; afterwards calls report the closed state
  // instead of opening a new connection.
  EXPECT_TRUE(pool->close(std::chrono::seconds(30)));
  auto after = pool->query("SELECT 1 AS n");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "the database is closed");
  // No journal file beside the database after close shows no write was left open.
  EXPECT_FALSE(fs::exists(pool->path().string() + "-journal"));
}

TEST(DbPoolClose, ATransactionUnderWayFinishesBeforeTheCloseReturns) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  // inside signals that the insert has run within the open transaction; go lets the writer return
  // and commit.
  std::promise<void> inside;
  std::promise<void> go;
  auto writer = std::async(std::launch::async, [&] {
    return pool->transaction_void([&](ombrel::Connection &c) -> util::Status {
      auto a = c.execute(
          "INSERT INTO kv (key, value, updated_at) VALUES ('a', '1', 1)");
      inside.set_value();
      go.get_future().wait();
      return a ? util::Status{} : std::move(a).take_error();
    });
  });
  inside.get_future().wait();
  auto closer = std::async(std::launch::async, [&] {
    return pool->close(std::chrono::seconds(30));
  });
  // The writer still holds its connection: the close waits for it.
  EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(0)),
            std::future_status::timeout);
  go.set_value();
  EXPECT_TRUE(writer.get().ok());
  EXPECT_TRUE(closer.get());
  EXPECT_FALSE(fs::exists(pool->path().string() + "-journal"));
  // What the writer committed is in the file.
  auto reopened = open_db();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(count_of(*reopened, "SELECT count(*) AS n FROM kv"), 1);
}

// The 20 ms limit runs out while the connection is held, so close returns false; the late return
// closes that connection rather than lending it again, and a second close finds nothing
// outstanding.
TEST(DbPoolClose, AConnectionThatStaysOutEndsTheWaitAtTheLimit) {
  TempHome home;
  auto pool = open_db();
  ASSERT_TRUE(pool);
  std::promise<void> inside;
  std::promise<void> go;
  auto holder = std::async(std::launch::async, [&] {
    return pool->with([&](ombrel::Connection &c) {
      inside.set_value();
      go.get_future().wait();
      return c.execute("SELECT 1");
    });
  });
  inside.get_future().wait();
  EXPECT_FALSE(pool->close(std::chrono::milliseconds(20)));
  go.set_value();
  EXPECT_TRUE(holder.get().ok());
  // The connection that came back late is closed, not lent again.
  EXPECT_FALSE(pool->query("SELECT 1 AS n").ok());
  EXPECT_TRUE(pool->close(std::chrono::seconds(30)));
}

// A function that throws gives its connection back all the same: the pool
// is not left lent, so a later call gets a connection and the close has
// nothing to wait for (a zero limit is enough).
TEST(DbPoolClose, AFunctionThatThrowsGivesItsConnectionBack) {
  // Each case throws from inside the pool's callback; the transaction case throws after an insert,
  // so the rollback on the exception path shows in the count.
  struct Case {
    const char *name;
    std::function<void(ombrel::DbPool &)> call;
  };
  const Case cases[] = {
      {"with",
       [](ombrel::DbPool &pool) {
         (void)pool.with([](ombrel::Connection &) -> util::Result<int64_t> {
           throw std::runtime_error("thrown");
         });
       }},
      {"a transaction",
       [](ombrel::DbPool &pool) {
         (void)pool.transaction_void([](ombrel::Connection &c) -> util::Status {
           (void)c.execute("INSERT INTO kv (key, value, updated_at) "
                           "VALUES ('t', '1', 1)");
           throw std::runtime_error("thrown");
         });
       }},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own home and pool, so the kv count starts from zero.
    TempHome home;
    auto pool = open_db();
    ASSERT_TRUE(pool);
    EXPECT_THROW(tc.call(*pool), std::runtime_error);
    // What the throwing transaction began is not kept.
    EXPECT_EQ(count_of(*pool, "SELECT count(*) AS n FROM kv"), 0);
    EXPECT_TRUE(pool->query("SELECT 1 AS n").ok());
    // A zero limit succeeds only if no connection is still lent after the throw.
    EXPECT_TRUE(pool->close(std::chrono::milliseconds(0)));
  }
}

} // namespace
