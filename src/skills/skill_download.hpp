// The install and upgrade commands.
#pragma once

#include <memory>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}
namespace ombrel {
class DbPool;
}

namespace skills {

// Installs the skills of a local folder, ZIP file or "SKILL.md", a ZIP URL,
// a code-host repository URL or an "owner/repo" name into the user skills
// folder, emits "skills_changed" and answers the listing reply. Sources
// that cannot be used resolve {"error", "success": false}; file, archive
// and download failures reject.
util::Result<util::Json> skills_download(shell::App &app,
                                         const std::string &source,
                                         std::shared_ptr<ombrel::DbPool> state);

// Replaces the skill folder `skillId` of the user skills folder by the
// copy at `downloadUrl`, keeping its ".env", emits "skills_changed" and
// answers the listing reply.
util::Result<util::Json> skills_upgrade(shell::App &app,
                                        const std::string &skillId,
                                        const std::string &downloadUrl,
                                        std::shared_ptr<ombrel::DbPool> state);

} // namespace skills
