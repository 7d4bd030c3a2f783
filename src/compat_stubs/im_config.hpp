// The IM channel settings document: one JSON object with a section per chat
// platform and a "settings" section, kept whole in the kv table under
// "im.config". Reading lays the stored document over the built-in defaults;
// every change is written back whole. Nothing here connects to a platform.
//
// The document holds credentials (tokens, app secrets): none of it is ever
// logged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {
class DbPool;
}

namespace compat_stubs {

inline constexpr const char *kImConfigKey = "im.config";

// The most bytes that the stored document's text may take. A change that
// would leave a longer one is refused in words and nothing is saved. A
// document grown past it some other way is split at its next read (see
// im_config_set_aside_oversized).
inline constexpr std::size_t kImConfigSizeLimit = 256 * 1024;

// The error text of a config argument that is not a JSON object.
inline constexpr const char *kInvalidImConfig = "Invalid config";

// The error text of a change that the document's shape does not allow (the
// document or the platform's section is not an object).
std::string im_section_shape_error(std::string_view platform);

// A fresh default document (eleven sections).
util::Json im_config_defaults();

// The defaults with the stored document laid over them. Stored text that
// is not JSON counts as absent; a stored document found past
// kImConfigSizeLimit is split first, as at start (see
// im_config_set_aside_oversized). Fails with the database error's text.
util::Result<util::Json> im_config_load(ombrel::DbPool &pool);

// Writes the whole document as compact JSON text (keys sorted).
util::Status im_config_save(ombrel::DbPool &pool, const util::Json &document);

// Makes sure the platform's section holds an "instances" list: a missing
// section becomes {"instances": []}; a section that is an object gets an
// empty list in place of a missing or non-list value. A document or section
// that is not an object is left alone.
void im_config_ensure_instances(util::Json &document,
                                std::string_view platform);

// Loads the document, lets `change` work on it and saves it, all under one
// process-wide lock so that overlapping edits never lose each other's
// changes. `change` answers an error text to save nothing and fail with it;
// a document that would pass kImConfigSizeLimit is not saved either.
// Answers the saved document.
util::Result<util::Json>
im_config_edit(ombrel::DbPool &pool,
               const std::function<util::Status(util::Json &document)> &change);

// At start: a stored document past kImConfigSizeLimit is read once, its
// sections that fit are kept (see split_settings: the sections of the
// defaults first) and the others are set aside whole, as they are written,
// in a new file "im.config.set-aside-<ms>.json" beside the database, which
// is answered (none when the document is within the bound). A stored text
// that is no JSON object is set aside whole. Only what is kept is built.
// Says in the log what was set aside and where.
util::Result<std::optional<std::filesystem::path>>
im_config_set_aside_oversized(ombrel::DbPool &pool);

// {"error": text, "success": false}
util::Json im_failure_reply(std::string_view error);

// Commands.
util::Result<util::Json> im_get_config(std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json> im_set_config(const util::Json &config,
                                       const util::Json &options,
                                       std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json> im_sync_config(std::shared_ptr<ombrel::DbPool> state);

} // namespace compat_stubs
