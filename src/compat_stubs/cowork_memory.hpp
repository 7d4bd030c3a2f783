// The co-worker's memory entries: a flat list of short texts in the table
// cowork_memory_entries. Every failure, database errors included, answers
// {"success": false, "error": text}.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {
class DbPool;
}
namespace shell {
class App;
}

namespace compat_stubs {

inline constexpr int64_t kMemoryListDefaultLimit = 200;
inline constexpr int64_t kMemoryListMaxLimit = 2000;

// Emitted with {} by create, update and delete when they changed an entry,
// so that the lists of other windows follow.
inline constexpr std::string_view kMemoryChangedEvent = "cowork_memory_changed";

// Command: one page of entries, most recently updated first. A non-blank
// query (trimmed) matches by LIKE "%query%", its own "%" and "_" acting as
// wildcards. limit: absent 200, else clamped to 1..2000; offset: absent or
// negative 0.
util::Result<util::Json>
cowork_list_memory_entries(const std::optional<std::string> &query,
                           const std::optional<int64_t> &limit,
                           const std::optional<int64_t> &offset,
                           std::shared_ptr<ombrel::DbPool> state);

// Command: stores the text as it is (kind "explicit"); a blank text answers
// "Missing text".
util::Result<util::Json>
cowork_create_memory_entry(shell::App &app, const std::string &text,
                           std::shared_ptr<ombrel::DbPool> state);

// Command: replaces the text and updated_at; "Missing id", "Missing text",
// "Entry not found".
util::Result<util::Json>
cowork_update_memory_entry(shell::App &app, const std::string &id,
                           const std::string &text,
                           std::shared_ptr<ombrel::DbPool> state);

// Command: {"success": true} whether or not a row matched; "Missing id".
util::Result<util::Json>
cowork_delete_memory_entry(shell::App &app, const std::string &id,
                           std::shared_ptr<ombrel::DbPool> state);

// Command: the counts; a count that cannot be read is 0.
util::Result<util::Json>
cowork_get_memory_stats(std::shared_ptr<ombrel::DbPool> state);

} // namespace compat_stubs
