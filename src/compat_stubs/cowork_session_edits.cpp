/*
 * Runs the two session edits as single UPDATE statements on cowork_sessions, each stamping
 * updated_at with the current time, and emits the sessions-changed event only when a row matched.
 * Argument checks come before the pool check. A missing pool returns the database error itself and
 * a failed statement returns its own error, instead of a failure reply.
 */
#include "compat_stubs/cowork_session_edits.hpp"

#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/db.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace compat_stubs {

using util::Json;

namespace {

constexpr const char *kSetPinnedSql =
    "UPDATE cowork_sessions SET pinned = ?, updated_at = ? WHERE id = ?";
constexpr const char *kSetTitleSql =
    "UPDATE cowork_sessions SET title = ?, updated_at = ? WHERE id = ?";

} // namespace

util::Result<Json>
cowork_set_session_pinned(shell::App &app, const std::string &sessionId,
                          bool pinned, std::shared_ptr<ombrel::DbPool> state) {
  if (util::is_blank(sessionId)) {
    return ombrel::failure_reply("Missing sessionId");
  }
  if (!state) {
    return ombrel::missing_db_error();
  }
  auto r = state->execute(kSetPinnedSql,
                          {int64_t{pinned ? 1 : 0}, util::now_ms(), sessionId});
  if (!r) {
    return std::move(r).take_error();
  }
  // An unknown sessionId changes no row and sends no event, yet still answers success.
  if (*r > 0) {
    ombrel::emit_sessions_changed(app);
  }
  return ombrel::success_reply();
}

util::Result<Json>
cowork_rename_session(shell::App &app, const std::string &sessionId,
                      const std::string &title,
                      std::shared_ptr<ombrel::DbPool> state) {
  // The trimmed text is both what is checked for blankness and what is stored.
  const std::string trimmed(util::trim_ws(title));
  if (util::is_blank(sessionId)) {
    return ombrel::failure_reply("Missing sessionId");
  }
  if (trimmed.empty()) {
    return ombrel::failure_reply("Missing title");
  }
  if (!state) {
    return ombrel::missing_db_error();
  }
  auto r = state->execute(kSetTitleSql, {trimmed, util::now_ms(), sessionId});
  if (!r) {
    return std::move(r).take_error();
  }
  if (*r > 0) {
    ombrel::emit_sessions_changed(app);
  }
  return ombrel::success_reply();
}

} // namespace compat_stubs
