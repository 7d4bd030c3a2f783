// Agent records: the `agents` table, the JSON object of one row and the five
// record commands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {
class DbPool;
class Row;
} // namespace ombrel

namespace agents {

// The JSON object of one `agents` row (keys sorted): createdAt,
// description, enabled, icon, id, identity, isDefault, model, name,
// presetId, skillIds, source, systemPrompt, updatedAt. A skill_ids text
// that is not a JSON array of strings reads as [].
util::Result<util::Json> agent_record_from_row(const ombrel::Row &row);

// The record of the agent with that id, nothing when there is none, or the
// database error text.
util::Result<std::optional<util::Json>> get_agent_by_id(ombrel::DbPool &pool,
                                                        const std::string &id);

// Commands. Database errors reject with their text.

// Every agent, ordered by name (binary collation).
util::Result<util::Json> agents_list(std::shared_ptr<ombrel::DbPool> state);
// The agent's record, or null.
util::Result<util::Json> agents_get(const std::string &id,
                                    std::shared_ptr<ombrel::DbPool> state);
// Stores a new custom agent from the request (any JSON value; only an
// object's string fields and "skillIds" are read) and answers its record.
util::Result<util::Json> agents_create(const util::Json &request,
                                       std::shared_ptr<ombrel::DbPool> state);
// Writes the given fields over the stored ones; null for an unknown id.
util::Result<util::Json> agents_update(const std::string &id,
                                       const util::Json &updates,
                                       std::shared_ptr<ombrel::DbPool> state);
// Deletes the row; {"success": true} whether or not it existed.
util::Result<util::Json> agents_delete(const std::string &id,
                                       std::shared_ptr<ombrel::DbPool> state);

} // namespace agents
