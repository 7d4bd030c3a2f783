// The database: the connection pool, statements, the schema and the kv table.
//
// Every statement binds its values; SQL text stands as a constant beside the
// function that runs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace shell {
class PathResolver;
}

namespace ombrel {

inline constexpr const char *kDbFileName = "vantorel.sqlite";

// A value bound to, or read from, a statement.
using DbValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// The error text of a failed statement, in the one form every caller passes
// on: "error returned from database: (code: N) message".
std::string db_error_text(sqlite3 *db, int code);

// One result row, read by column name. Each read yields the value or an
// error text (missing column, another storage class, an integer that does
// not fit the read).
//
// The row a query callback gets (Connection::each_row) views the columns of
// the statement in place: its texts are valid while the callback runs, and
// a copy of the row holds its own values.
class Row {
public:
  Row(std::shared_ptr<const std::vector<std::string>> names,
      std::vector<DbValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  Row(const Row &other);
  Row &operator=(const Row &other);
  Row(Row &&) = default;
  Row &operator=(Row &&) = default;

  util::Result<std::string> text(std::string_view column) const;
  util::Result<std::optional<std::string>>
  opt_text(std::string_view column) const;
  util::Result<int64_t> i64(std::string_view column) const;
  util::Result<std::optional<int64_t>> opt_i64(std::string_view column) const;
  util::Result<int32_t> i32(std::string_view column) const;
  util::Result<std::optional<int32_t>> opt_i32(std::string_view column) const;

  // The same text reads without a copy; the view lasts as long as the row
  // (in a query callback, until the callback returns).
  util::Result<std::string_view> text_view(std::string_view column) const;
  util::Result<std::optional<std::string_view>>
  opt_text_view(std::string_view column) const;

private:
  friend class Connection; // each_row points one Row at every step
  // A value as read: a text is a view of the row's own string or of the
  // statement's column.
  using Cell = std::variant<std::nullptr_t, int64_t, double, std::string_view>;
  std::optional<Cell> cell(std::string_view column) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<DbValue> values_; // the values of a row that holds them
  std::vector<Cell> cells_;     // the values of a row that views them
  bool views_ = false;
};

// A borrowed connection. Prepares, binds and steps statements.
class Connection {
public:
  explicit Connection(sqlite3 *db) : db_(db) {}

  // Runs a statement to completion; answers the number of changed rows.
  util::Result<int64_t> execute(std::string_view sql,
                                const std::vector<DbValue> &params = {});
  // Runs a query and collects every row.
  util::Result<std::vector<Row>> query(std::string_view sql,
                                       const std::vector<DbValue> &params = {});
  // At most one row.
  util::Result<std::optional<Row>>
  query_one(std::string_view sql, const std::vector<DbValue> &params = {});
  // Runs a query and hands each row to fn as it is read (one Row that views
  // the columns of every step in place, so neither a result set nor a copy
  // of a column is made); an error of fn ends the query with that error.
  util::Status each_row(std::string_view sql,
                        const std::vector<DbValue> &params,
                        const std::function<util::Status(const Row &)> &fn);

  sqlite3 *handle() const { return db_; }

private:
  sqlite3 *db_;
};

// The pool of connections on the database file. Connections are opened on
// demand and kept for reuse; each has foreign keys on and a busy timeout.
class DbPool {
public:
  ~DbPool();
  DbPool(const DbPool &) = delete;
  DbPool &operator=(const DbPool &) = delete;

  // Opens the database file by its path (never as a URL) and checks that a
  // connection can be made. mode_rwc: create the file when missing.
  static util::Result<std::shared_ptr<DbPool>>
  open(const std::filesystem::path &file);

  const std::filesystem::path &path() const { return path_; }

  // Ends the use of the database file as the process ends: no connection
  // is lent or made any more (a call then fails with "the database is
  // closed"), the idle connections are closed at once, and each one still
  // lent out is closed when it comes back, which is waited for up to
  // `limit`. True when every connection was closed.
  bool close(std::chrono::milliseconds limit);

  // Runs fn on a borrowed connection, which comes back to the pool however
  // fn ends (an exception included).
  template <class F>
  auto with(F &&fn) -> decltype(fn(std::declval<Connection &>())) {
    auto conn = acquire();
    if (!conn) {
      return std::move(conn).take_error();
    }
    Lent lent{*this, std::move(*conn)};
    Connection c(lent.handle.get());
    return fn(c);
  }

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT on one connection; any error
  // rolls the transaction back.
  template <class T>
  util::Result<T>
  transaction(const std::function<util::Result<T>(Connection &)> &fn);
  util::Status
  transaction_void(const std::function<util::Status(Connection &)> &fn);

  util::Result<int64_t> execute(std::string_view sql,
                                const std::vector<DbValue> &params = {});
  util::Result<std::vector<Row>> query(std::string_view sql,
                                       const std::vector<DbValue> &params = {});
  util::Result<std::optional<Row>>
  query_one(std::string_view sql, const std::vector<DbValue> &params = {});
  util::Status each_row(std::string_view sql,
                        const std::vector<DbValue> &params,
                        const std::function<util::Status(const Row &)> &fn);

  struct Closer {
    void operator()(sqlite3 *db) const;
  };
  using Handle = std::unique_ptr<sqlite3, Closer>;

private:
  // A borrowed connection, given back when it goes.
  struct Lent {
    DbPool &pool;
    Handle handle;
    Lent(DbPool &p, Handle h) : pool(p), handle(std::move(h)) {}
    Lent(const Lent &) = delete;
    Lent &operator=(const Lent &) = delete;
    ~Lent() { pool.release(std::move(handle)); }
  };

  explicit DbPool(std::filesystem::path path) : path_(std::move(path)) {}
  util::Result<Handle> acquire();
  void release(Handle handle);
  util::Result<Handle> connect();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Handle> idle_;
  std::size_t lent_ = 0;
  bool closed_ = false;
};

template <class T>
util::Result<T>
DbPool::transaction(const std::function<util::Result<T>(Connection &)> &fn) {
  std::optional<util::Result<T>> out;
  auto status = transaction_void([&](Connection &c) -> util::Status {
    out.emplace(fn(c));
    if (!*out) {
      return util::err(out->error());
    }
    return {};
  });
  if (!status) {
    return std::move(status).take_error();
  }
  return std::move(*out);
}

// Opens the database in the application data folder and runs the schema.
util::Result<std::shared_ptr<DbPool>> init_db(const shell::PathResolver &paths);

// The ten schema statements, in order.
const std::vector<const char *> &schema_statements();

util::Result<std::optional<std::string>> kv_get(DbPool &pool,
                                                std::string_view key);
util::Status kv_set(DbPool &pool, std::string_view key, std::string_view value);

// The read-change-write of one entry as one immediate transaction, so no
// other write of it comes between the read and the write: `change` gets the
// stored text (none when absent) and answers the text to store, or an error
// that stores nothing and is answered.
util::Status kv_edit(DbPool &pool, std::string_view key,
                     const std::function<util::Result<std::string>(
                         const std::optional<std::string> &stored)> &change);

} // namespace ombrel
