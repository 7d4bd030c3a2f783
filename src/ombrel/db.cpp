/*
 * Runs SQLite behind a small connection pool. DbPool lends sqlite3 handles and takes them back,
 * Connection prepares statements, binds DbValue parameters by position and steps through them, and
 * Row reads one result row by column name through typed, checked accessors. A Row either borrows
 * cells from the statement's current step (views_) or owns copied values; copying a borrowing Row
 * always yields an owning one, which is how query keeps rows after stepping. The pool's execute,
 * query, each_row and query_one each run on one lent connection through `with`. init_db creates
 * the private data directory, opens the pool and applies the schema, and the kv helpers read and
 * write string values under keys.
 */
#include "ombrel/db.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shell/paths.hpp"
#include "util/clock.hpp"

namespace ombrel {

namespace fs = std::filesystem;

namespace {

// A waiting writer gives up only after this long.
constexpr int kBusyTimeoutMs = 30000;

// Through StmtHandle, a statement is finalized on every return path of prepare and each_row.
struct StmtCloser {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// The storage class of a value by its alternative (the same order in DbValue
// and in a row's cells).
const char *storage_name(std::size_t index) {
  // The alternative index order is 0 NULL, 1 integer, 2 real, then text; every index above 2 reads
  // as TEXT.
  switch (index) {
  case 0:
    return "NULL";
  case 1:
    return "INTEGER";
  case 2:
    return "REAL";
  default:
    return "TEXT";
  }
}

std::string mismatch(std::string_view column, const char *expected,
                     std::size_t found) {
  return fmt::format("error occurred while decoding column \"{}\": mismatched "
                     "types; expected {} but found {}",
                     column, expected, storage_name(found));
}

// Parameter i of the vector binds to placeholder i + 1 (params[0] is ?1). The SQL length is
// passed, so no terminator is needed, and only the first statement of the text is compiled because
// the tail pointer is ignored.
util::Result<StmtHandle> prepare(sqlite3 *db, std::string_view sql,
                                 const std::vector<DbValue> &params) {
  sqlite3_stmt *raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()),
                              &raw, nullptr);
  // The raw pointer is wrapped before rc is checked, so a statement left by a failed prepare is
  // still finalized.
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) {
    return util::err(db_error_text(db, rc));
  }
  // SQL that is only whitespace or a comment prepares with SQLITE_OK and a null statement; that
  // case is reported as an error here.
  if (!stmt) {
    return util::err("error returned from database: empty statement");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    const DbValue &p = params[i];
    switch (p.index()) {
    case 0:
      rc = sqlite3_bind_null(stmt.get(), idx);
      break;
    case 1:
      rc = sqlite3_bind_int64(stmt.get(), idx, std::get<int64_t>(p));
      break;
    case 2:
      rc = sqlite3_bind_double(stmt.get(), idx, std::get<double>(p));
      break;
    default: {
      const auto &s = std::get<std::string>(p);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the text may come from a temporary
      // string.
      rc = sqlite3_bind_text64(stmt.get(), idx, s.data(), s.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    }
    if (rc != SQLITE_OK) {
      return util::err(db_error_text(db, rc));
    }
  }
  return stmt;
}

// A column of the current step as it stands in the statement: a text is
// valid until the next step.
std::variant<std::nullptr_t, int64_t, double, std::string_view>
column_view(sqlite3_stmt *stmt, int i) {
  // BLOB cells fall to the default branch and are read as text. The text is fetched before its
  // byte count, and a null text pointer becomes an empty view.
  switch (sqlite3_column_type(stmt, i)) {
  case SQLITE_INTEGER:
    return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
  case SQLITE_FLOAT:
    return sqlite3_column_double(stmt, i);
  case SQLITE_NULL:
    return nullptr;
  default: {
    const auto *p =
        reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
    return std::string_view(p ? p : "", p ? n : 0);
  }
  }
}

} // namespace

// With a handle, `code` is ignored and the connection's extended code and last message are
// reported; with no handle, only sqlite3_errstr(code) can describe the failure.
std::string db_error_text(sqlite3 *db, int code) {
  const int extended = db ? sqlite3_extended_errcode(db) : code;
  const char *msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return fmt::format("error returned from database: (code: {}) {}", extended,
                     msg ? msg : "unknown error");
}

// --- Row ---------------------------------------------------------------

namespace {

// Turns a borrowed cell into a value that owns its text, so it survives the statement's next step.
DbValue owned(const std::variant<std::nullptr_t, int64_t, double,
                                 std::string_view> &cell) {
  return std::visit(
      [](const auto &v) -> DbValue {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>,
                                     std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      cell);
}

std::string no_column(std::string_view column) {
  return fmt::format("no column found for name: {}", column);
}

} // namespace

// Column names are shared, not copied. Borrowed cells are copied into owned values, so a copy
// taken inside an each_row callback stays valid after the step.
Row::Row(const Row &other) : names_(other.names_) {
  if (other.views_) {
    values_.reserve(other.cells_.size());
    for (const Cell &c : other.cells_) {
      values_.push_back(owned(c));
    }
  } else {
    values_ = other.values_;
  }
}

// Builds a full copy first and then moves it in, so a failed copy leaves *this unchanged.
Row &Row::operator=(const Row &other) {
  if (this != &other) {
    Row copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Names are searched in order, so with duplicate column names the leftmost wins. For an owning row
// the returned text view points into values_ and holds only while the row is unchanged.
std::optional<Row::Cell> Row::cell(std::string_view column) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] != column) {
      continue;
    }
    if (views_) {
      return cells_[i];
    }
    return std::visit(
        [](const auto &x) -> Cell {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>,
                                       std::string>) {
            return std::string_view(x);
          } else {
            return x;
          }
        },
        values_[i]);
  }
  return std::nullopt;
}

// A NULL cell is a mismatch here ("found NULL"); nullable columns need opt_text_view.
util::Result<std::string_view> Row::text_view(std::string_view column) const {
  const auto c = cell(column);
  if (!c) {
    return util::err(no_column(column));
  }
  if (const auto *s = std::get_if<std::string_view>(&*c)) {
    return *s;
  }
  return util::err(mismatch(column, "TEXT", c->index()));
}

util::Result<std::optional<std::string_view>>
Row::opt_text_view(std::string_view column) const {
  const auto c = cell(column);
  if (!c) {
    return util::err(no_column(column));
  }
  if (std::holds_alternative<std::nullptr_t>(*c)) {
    return std::optional<std::string_view>();
  }
  if (const auto *s = std::get_if<std::string_view>(&*c)) {
    return std::optional<std::string_view>(*s);
  }
  return util::err(mismatch(column, "TEXT", c->index()));
}

util::Result<std::string> Row::text(std::string_view column) const {
  auto v = text_view(column);
  if (!v) {
    return std::move(v).take_error();
  }
  return std::string(*v);
}

util::Result<std::optional<std::string>>
Row::opt_text(std::string_view column) const {
  auto v = opt_text_view(column);
  if (!v) {
    return std::move(v).take_error();
  }
  if (!*v) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(**v));
}

// There is no conversion: a REAL cell such as 1.0 is a mismatch, not 1.
util::Result<int64_t> Row::i64(std::string_view column) const {
  const auto c = cell(column);
  if (!c) {
    return util::err(no_column(column));
  }
  if (const auto *n = std::get_if<int64_t>(&*c)) {
    return *n;
  }
  return util::err(mismatch(column, "INTEGER", c->index()));
}

util::Result<std::optional<int64_t>>
Row::opt_i64(std::string_view column) const {
  const auto c = cell(column);
  if (!c) {
    return util::err(no_column(column));
  }
  if (std::holds_alternative<std::nullptr_t>(*c)) {
    return std::optional<int64_t>();
  }
  if (const auto *n = std::get_if<int64_t>(&*c)) {
    return std::optional<int64_t>(*n);
  }
  return util::err(mismatch(column, "INTEGER", c->index()));
}

// 3000000000 reads as an int64 but is above INT32_MAX, so it fails here instead of wrapping.
util::Result<int32_t> Row::i32(std::string_view column) const {
  auto v = i64(column);
  if (!v) {
    return std::move(v).take_error();
  }
  if (*v < std::numeric_limits<int32_t>::min() ||
      *v > std::numeric_limits<int32_t>::max()) {
    return util::err(fmt::format(
        "error occurred while decoding column \"{}\": out of range integral "
        "type conversion attempted",
        column));
  }
  return static_cast<int32_t>(*v);
}

// A NULL cell gives an empty optional; a missing column falls through to i32, which reports it as
// missing.
util::Result<std::optional<int32_t>>
Row::opt_i32(std::string_view column) const {
  const auto c = cell(column);
  if (c && std::holds_alternative<std::nullptr_t>(*c)) {
    return std::optional<int32_t>();
  }
  auto n = i32(column);
  if (!n) {
    return std::move(n).take_error();
  }
  return std::optional<int32_t>(*n);
}

// --- Connection --------------------------------------------------------

util::Result<int64_t> Connection::execute(std::string_view sql,
                                          const std::vector<DbValue> &params) {
  auto stmt = prepare(db_, sql, params);
  if (!stmt) {
    return std::move(stmt).take_error();
  }
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    return util::err(db_error_text(db_, rc));
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

namespace {

// A column whose name SQLite does not give is stored as "", so no accessor can match it by name.
std::shared_ptr<std::vector<std::string>> column_names(sqlite3_stmt *s,
                                                       int ncols) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < ncols; ++i) {
    const char *n = sqlite3_column_name(s, i);
    names->emplace_back(n ? n : "");
  }
  return names;
}

} // namespace

// push_back(row) runs Row's copy constructor, turning each borrowed row into an owning one.
util::Result<std::vector<Row>>
Connection::query(std::string_view sql, const std::vector<DbValue> &params) {
  std::vector<Row> rows;
  auto status = each_row(sql, params, [&rows](const Row &row) {
    rows.push_back(row);
    return util::Status{};
  });
  if (!status) {
    return std::move(status).take_error();
  }
  return rows;
}

// One Row is reused: its cells are overwritten at each step and borrow the statement's memory, so
// fn must copy the Row to keep anything past its call. An error from fn stops the stepping and is
// returned as is.
util::Status
Connection::each_row(std::string_view sql, const std::vector<DbValue> &params,
                     const std::function<util::Status(const Row &)> &fn) {
  auto stmt = prepare(db_, sql, params);
  if (!stmt) {
    return std::move(stmt).take_error();
  }
  sqlite3_stmt *s = stmt->get();
  const int ncols = sqlite3_column_count(s);
  Row row(column_names(s, ncols), {});
  row.views_ = true;
  row.cells_.resize(static_cast<std::size_t>(ncols));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    for (int i = 0; i < ncols; ++i) {
      row.cells_[static_cast<std::size_t>(i)] = column_view(s, i);
    }
    auto status = fn(row);
    if (!status) {
      return status;
    }
  }
  if (rc != SQLITE_DONE) {
    return util::err(db_error_text(db_, rc));
  }
  return {};
}

// No LIMIT is added: every row is read and all but the first are dropped, so callers limit in SQL
// when many rows may match.
util::Result<std::optional<Row>>
Connection::query_one(std::string_view sql,
                      const std::vector<DbValue> &params) {
  auto rows = query(sql, params);
  if (!rows) {
    return std::move(rows).take_error();
  }
  if (rows->empty()) {
    return std::optional<Row>();
  }
  return std::optional<Row>(std::move(rows->front()));
}

// --- DbPool ------------------------------------------------------------

void DbPool::Closer::operator()(sqlite3 *db) const { sqlite3_close_v2(db); }

DbPool::~DbPool() = default;

// O_EXCL fails when the file exists, so an existing file keeps its mode and that failure is
// ignored. One acquire and release makes sure the file opens before the pool is returned.
util::Result<std::shared_ptr<DbPool>> DbPool::open(const fs::path &file) {
  // A new database file is private from its first byte: made here with
  // 0600, SQLite then treats the empty file as an empty database.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
  std::shared_ptr<DbPool> pool(new DbPool(file));
  auto first = pool->acquire();
  if (!first) {
    return std::move(first).take_error();
  }
  pool->release(std::move(*first));
  return pool;
}

util::Result<DbPool::Handle> DbPool::connect() {
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Handle db(raw);
  // sqlite3_open_v2 usually returns a handle even on failure; wrapping it first closes that handle
  // and lets its message be read.
  if (rc != SQLITE_OK) {
    return util::err(db_error_text(db.get(), rc));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  Connection c(db.get());
  auto fk = c.execute("PRAGMA foreign_keys = ON");
  if (!fk) {
    return std::move(fk).take_error();
  }
  return db;
}

// lent_ is raised before an unlocked connect, so close() also waits for a connection still being
// made; a failed connect lowers it again and wakes the waiters. Idle handles are reused last-in,
// first-out.
util::Result<DbPool::Handle> DbPool::acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      return util::err("the database is closed");
    }
    ++lent_;
    if (!idle_.empty()) {
      Handle h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto made = connect();
  if (!made) {
    std::lock_guard<std::mutex> lock(mutex_);
    --lent_;
    returned_.notify_all();
  }
  return made;
}

// The handle is closed with the lock released so waiting threads are not held up; lent_ drops only
// afterwards.
void DbPool::release(Handle handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A connection left inside a transaction is not reused (closing it rolls
  // the transaction back); none is kept once the pool is closed. It is
  // closed before it counts as returned.
  if (!closed_ && sqlite3_get_autocommit(handle.get())) {
    idle_.push_back(std::move(handle));
  } else {
    lock.unlock();
    handle.reset();
    lock.lock();
  }
  --lent_;
  returned_.notify_all();
}

// After this, acquire fails and every handle released later is closed. Idle handles close outside
// the lock; the result says whether all lent handles came back within `limit`, and any still lent
// stay open until released.
bool DbPool::close(std::chrono::milliseconds limit) {
  std::vector<Handle> idle;
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  idle.swap(idle_);
  lock.unlock();
  idle.clear();
  lock.lock();
  return returned_.wait_for(lock, limit, [this] { return lent_ == 0; });
}

// BEGIN IMMEDIATE takes the write lock at once, waiting up to the busy timeout, so two
// read-then-write transactions cannot both read first. ROLLBACK results are ignored; if one fails,
// the connection stays in its transaction and release closes it instead of reusing it.
util::Status
DbPool::transaction_void(const std::function<util::Status(Connection &)> &fn) {
  return with([&](Connection &c) -> util::Status {
    auto begin = c.execute("BEGIN IMMEDIATE");
    if (!begin) {
      return std::move(begin).take_error();
    }
    util::Status status = fn(c);
    if (!status) {
      (void)c.execute("ROLLBACK");
      return status;
    }
    auto commit = c.execute("COMMIT");
    if (!commit) {
      (void)c.execute("ROLLBACK");
      return std::move(commit).take_error();
    }
    return {};
  });
}

util::Result<int64_t> DbPool::execute(std::string_view sql,
                                      const std::vector<DbValue> &params) {
  // Each pool call borrows a connection only for itself, so two calls in a row may land on
  // different connections and never share a transaction.
  return with([&](Connection &c) { return c.execute(sql, params); });
}

util::Result<std::vector<Row>>
DbPool::query(std::string_view sql, const std::vector<DbValue> &params) {
  return with([&](Connection &c) { return c.query(sql, params); });
}

util::Status
DbPool::each_row(std::string_view sql, const std::vector<DbValue> &params,
                 const std::function<util::Status(const Row &)> &fn) {
  return with([&](Connection &c) { return c.each_row(sql, params, fn); });
}

util::Result<std::optional<Row>>
DbPool::query_one(std::string_view sql, const std::vector<DbValue> &params) {
  return with([&](Connection &c) { return c.query_one(sql, params); });
}

// --- Schema and kv ---------------------------------------------------------

const std::vector<const char *> &schema_statements() {
  // Each entry is a single statement because prepare compiles only the first one. IF NOT EXISTS
  // leaves an existing table with its columns as they stand.
  static const std::vector<const char *> statements = {
      R"(CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)",
      R"(CREATE TABLE IF NOT EXISTS cowork_sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  claude_session_id TEXT,
  status TEXT NOT NULL DEFAULT 'idle',
  pinned INTEGER NOT NULL DEFAULT 0,
  cwd TEXT NOT NULL,
  system_prompt TEXT NOT NULL DEFAULT '',
  execution_mode TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
      R"(CREATE TABLE IF NOT EXISTS cowork_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  type TEXT NOT NULL,
  content TEXT NOT NULL,
  metadata TEXT,
  created_at INTEGER NOT NULL,
  sequence INTEGER,
  FOREIGN KEY (session_id) REFERENCES cowork_sessions(id) ON DELETE CASCADE
);)",
      "CREATE INDEX IF NOT EXISTS idx_cowork_messages_session_id ON "
      "cowork_messages(session_id);",
      R"(CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  system_prompt TEXT NOT NULL DEFAULT '',
  identity TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  icon TEXT NOT NULL DEFAULT '',
  skill_ids TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  is_default INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'custom',
  preset_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
      R"(CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  transport_type TEXT NOT NULL DEFAULT 'stdio',
  config_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
      R"(CREATE TABLE IF NOT EXISTS cowork_memory_entries (
  id TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'explicit',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
      R"(CREATE TABLE IF NOT EXISTS scheduled_tasks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  schedule_json TEXT NOT NULL,
  session_target TEXT NOT NULL DEFAULT 'main',
  wake_mode TEXT NOT NULL DEFAULT 'now',
  payload_json TEXT NOT NULL,
  delivery_json TEXT NOT NULL DEFAULT '{}',
  agent_id TEXT,
  session_key TEXT,
  state_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
      R"(CREATE TABLE IF NOT EXISTS scheduled_task_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  task_name TEXT NOT NULL,
  session_id TEXT,
  session_key TEXT,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  duration_ms INTEGER,
  error TEXT,
  FOREIGN KEY (task_id) REFERENCES scheduled_tasks(id) ON DELETE CASCADE
);)",
      "CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_task_id ON "
      "scheduled_task_runs(task_id);",
  };
  return statements;
}

util::Result<std::shared_ptr<DbPool>>
init_db(const shell::PathResolver &paths) {
  // The directory is made private before the pool opens, so the new file is created inside it.
  auto dir = paths.app_data_dir();
  if (!dir) {
    return std::move(dir).take_error();
  }
  auto made = shell::ensure_private_dir(*dir);
  if (!made) {
    return std::move(made).take_error();
  }
  auto pool = DbPool::open(*dir / kDbFileName);
  if (!pool) {
    return pool;
  }
  // Statements commit one by one, not in a transaction; a failure partway leaves the tables
  // already created and returns the error.
  for (const char *statement : schema_statements()) {
    auto r = (*pool)->execute(statement);
    if (!r) {
      return std::move(r).take_error();
    }
  }
  return pool;
}

constexpr const char *kKvGetSql = "SELECT value FROM kv WHERE key = ?";
// An existing key keeps its row and gets the new value and the current time in updated_at.
constexpr const char *kKvSetSql =
    "INSERT INTO kv (key, value, updated_at) VALUES (?, ?, ?)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
    "updated_at = excluded.updated_at";

// A missing key gives an empty optional, while a value that is not TEXT is a decode error.
util::Result<std::optional<std::string>> kv_get(DbPool &pool,
                                                std::string_view key) {
  auto row = pool.query_one(kKvGetSql, {std::string(key)});
  if (!row) {
    return std::move(row).take_error();
  }
  if (!*row) {
    return std::optional<std::string>();
  }
  auto value = (*row)->text("value");
  if (!value) {
    return std::move(value).take_error();
  }
  return std::optional<std::string>(std::move(*value));
}

util::Status kv_set(DbPool &pool, std::string_view key,
                    std::string_view value) {
  auto r = pool.execute(kKvSetSql,
                        {std::string(key), std::string(value), util::now_ms()});
  if (!r) {
    return std::move(r).take_error();
  }
  return {};
}

util::Status kv_edit(DbPool &pool, std::string_view key,
                     const std::function<util::Result<std::string>(
                         const std::optional<std::string> &stored)> &change) {
  // The read, the change and the write share one IMMEDIATE transaction, so concurrent edits of the
  // key run one after another. A missing key reaches `change` as nullopt, and an error from
  // `change` rolls back with nothing written.
  return pool.transaction_void([&](Connection &conn) -> util::Status {
    std::optional<std::string> stored;
    auto row = conn.query_one(kKvGetSql, {std::string(key)});
    if (!row) {
      return std::move(row).take_error();
    }
    if (*row) {
      auto value = (*row)->text("value");
      if (!value) {
        return std::move(value).take_error();
      }
      stored = std::move(*value);
    }
    auto changed = change(stored);
    if (!changed) {
      return std::move(changed).take_error();
    }
    auto written = conn.execute(
        kKvSetSql, {std::string(key), std::move(*changed), util::now_ms()});
    if (!written) {
      return std::move(written).take_error();
    }
    return {};
  });
}

} // namespace ombrel
