/*
 * Carries out the memory commands on cowork_memory_entries through the database pool. List and
 * search read one page of rows and turn each row into a JSON entry with entry_json. Create, update
 * and delete each run one statement and emit kMemoryChangedEvent only once a row was written.
 * Stats counts rows. Create, update and delete check their text arguments before the pool, so a
 * blank text or id is refused even with no database. Failures go out as failure replies, except in
 * stats, which falls back to zero counts.
 */
#include "compat_stubs/cowork_memory.hpp"

#include <algorithm>
#include <limits>

#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/db.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace compat_stubs {

using util::Json;

namespace {

// A failed emit is ignored: the entry is stored.
void emit_memory_changed(shell::App &app) {
  (void)app.emit(kMemoryChangedEvent, Json::object());
}

constexpr const char *kListSql =
    "SELECT id, text, kind, created_at, updated_at\n"
    "         FROM cowork_memory_entries\n"
    "         ORDER BY updated_at DESC\n"
    "         LIMIT ? OFFSET ?";
// The pattern is bound first, then limit and offset, in the same order as kListSql's two
// placeholders after it.
constexpr const char *kSearchSql =
    "SELECT id, text, kind, created_at, updated_at\n"
    "         FROM cowork_memory_entries\n"
    "         WHERE text LIKE ?\n"
    "         ORDER BY updated_at DESC\n"
    "         LIMIT ? OFFSET ?";
// Binds id, text, kind, created_at and updated_at; create passes the same now for both times, so a
// new entry has createdAt equal to updatedAt.
constexpr const char *kCreateSql =
    "INSERT INTO cowork_memory_entries (id, text, kind, created_at, "
    "updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?)";
// Leaves kind and created_at as they were; the count of changed rows is what tells a missing id
// apart.
constexpr const char *kUpdateSql =
    "UPDATE cowork_memory_entries SET text = ?, updated_at = ? WHERE id = ?";
constexpr const char *kDeleteSql =
    "DELETE FROM cowork_memory_entries WHERE id = ?";
constexpr const char *kCountAllSql =
    "SELECT COUNT(1) AS c FROM cowork_memory_entries";
constexpr const char *kCountExplicitSql =
    "SELECT COUNT(1) AS c FROM cowork_memory_entries WHERE kind = 'explicit'";

// Must match the literal 'explicit' written into kCountExplicitSql, or the stats stop counting new
// entries as explicit.
constexpr const char *kExplicitKind = "explicit";

// Reads all five columns first, then returns the first failing one's error in column order (id,
// text, kind, created_at, updated_at), so one bad column fails the entry and with it the whole
// page.
util::Result<Json> entry_json(const ombrel::Row &row) {
  auto id = row.text("id");
  auto text = row.text("text");
  auto kind = row.text("kind");
  auto created = row.i64("created_at");
  auto updated = row.i64("updated_at");
  for (const std::string *error :
       {id ? nullptr : &id.error(), text ? nullptr : &text.error(),
        kind ? nullptr : &kind.error(), created ? nullptr : &created.error(),
        updated ? nullptr : &updated.error()}) {
    if (error) {
      return util::err(*error);
    }
  }
  return Json{{"id", *id},
              {"text", *text},
              {"kind", *kind},
              {"createdAt", *created},
              {"updatedAt", *updated}};
}

// The column c of a count statement; 0 on any failure.
int64_t count_or_zero(ombrel::DbPool &pool, const char *sql) {
  // A failed query (!row), a query that returned no row (!*row) and a c that is not an integer all
  // give 0.
  auto row = pool.query_one(sql);
  if (!row || !*row) {
    return 0;
  }
  return (*row)->i64("c").value_or(0);
}

// a - b, held at the int64 limits instead of wrapping: a = INT64_MIN, b = 1 gives INT64_MIN; an
// overflow upward, which needs a negative b, gives INT64_MAX.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  }
  return out;
}

} // namespace

util::Result<Json>
cowork_list_memory_entries(const std::optional<std::string> &query,
                           const std::optional<int64_t> &limit,
                           const std::optional<int64_t> &offset,
                           std::shared_ptr<ombrel::DbPool> state) {
  if (!state) {
    return ombrel::failure_reply(ombrel::missing_db_error().text);
  }
  // A query of only white space becomes empty and lists every entry unfiltered.
  const std::string search(util::trim_ws(query.value_or("")));
  // Worked: limit 0 or -5 becomes 1, 5000 becomes 2000; an absent limit is 200.
  const int64_t page_limit =
      limit ? std::clamp<int64_t>(*limit, 1, kMemoryListMaxLimit)
            : kMemoryListDefaultLimit;
  // Worked: offset -3 becomes 0.
  const int64_t page_offset = std::max<int64_t>(offset.value_or(0), 0);

  auto rows = search.empty()
                  ? state->query(kListSql, {page_limit, page_offset})
                  : state->query(kSearchSql,
                                 {"%" + search + "%", page_limit, page_offset});
  if (!rows) {
    return ombrel::failure_reply(rows.error());
  }
  Json entries = Json::array();
  // A single malformed row fails the whole page rather than being skipped.
  for (const auto &row : *rows) {
    auto entry = entry_json(row);
    if (!entry) {
      return ombrel::failure_reply(entry.error());
    }
    entries.push_back(std::move(*entry));
  }
  return Json{{"success", true}, {"entries", std::move(entries)}};
}

util::Result<Json>
cowork_create_memory_entry(shell::App &app, const std::string &text,
                           std::shared_ptr<ombrel::DbPool> state) {
  // Only an all-blank text is refused; the stored text keeps any white space around it.
  if (util::is_blank(text)) {
    return ombrel::failure_reply("Missing text");
  }
  if (!state) {
    return ombrel::failure_reply(ombrel::missing_db_error().text);
  }
  // The id and time are made here, so the reply can echo the new row without reading it back.
  const std::string id = util::new_uuid_v4();
  const int64_t now = util::now_ms();
  auto r = state->execute(kCreateSql,
                          {id, text, std::string(kExplicitKind), now, now});
  if (!r) {
    return ombrel::failure_reply(r.error());
  }
  emit_memory_changed(app);
  return Json{{"success", true},
              {"entry",
               {{"id", id},
                {"text", text},
                {"kind", kExplicitKind},
                {"createdAt", now},
                {"updatedAt", now}}}};
}

util::Result<Json>
cowork_update_memory_entry(shell::App &app, const std::string &id,
                           const std::string &text,
                           std::shared_ptr<ombrel::DbPool> state) {
  if (util::is_blank(id)) {
    return ombrel::failure_reply("Missing id");
  }
  if (util::is_blank(text)) {
    return ombrel::failure_reply("Missing text");
  }
  if (!state) {
    return ombrel::failure_reply(ombrel::missing_db_error().text);
  }
  const int64_t now = util::now_ms();
  auto changed = state->execute(kUpdateSql, {text, now, id});
  if (!changed) {
    return ombrel::failure_reply(changed.error());
  }
  // Zero changed rows means no entry had this id.
  if (*changed == 0) {
    return ombrel::failure_reply("Entry not found");
  }
  emit_memory_changed(app);
  // The reply carries no kind or createdAt, since the statement does not read them back.
  return Json{{"success", true},
              {"entry", {{"id", id}, {"text", text}, {"updatedAt", now}}}};
}

util::Result<Json>
cowork_delete_memory_entry(shell::App &app, const std::string &id,
                           std::shared_ptr<ombrel::DbPool> state) {
  if (util::is_blank(id)) {
    return ombrel::failure_reply("Missing id");
  }
  if (!state) {
    return ombrel::failure_reply(ombrel::missing_db_error().text);
  }
  auto r = state->execute(kDeleteSql, {id});
  if (!r) {
    return ombrel::failure_reply(r.error());
  }
  // Nothing deleted means no event, though the reply is success either way.
  if (*r > 0) {
    emit_memory_changed(app);
  }
  return ombrel::success_reply();
}

util::Result<Json>
cowork_get_memory_stats(std::shared_ptr<ombrel::DbPool> state) {
  int64_t total = 0;
  int64_t explicit_count = 0;
  // With no pool every count stays 0 and the reply is still success.
  if (state) {
    total = count_or_zero(*state, kCountAllSql);
    explicit_count = count_or_zero(*state, kCountExplicitSql);
  }
  // created mirrors total, while stale, updated and deleted are always 0; implicit is total minus
  // explicit.
  return Json{{"success", true},
              {"stats",
               {{"total", total},
                {"explicit", explicit_count},
                {"implicit", saturating_sub(total, explicit_count)},
                {"created", total},
                {"stale", 0},
                {"updated", 0},
                {"deleted", 0}}}};
}

} // namespace compat_stubs
