// The install and upgrade commands.
#pragma once

#include <memory>
#include <string>

#include "util/cancel.hpp"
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
// and download failures reject. Once `cancel` (the call's token) is cancelled a
// download stops (the call rejects); an install under way finishes.
util::Result<util::Json> skills_download(shell::App &app,
                                         const std::string &source,
                                         std::shared_ptr<ombrel::DbPool> state,
                                         const util::CancelToken &cancel = {});

// Replaces the skill folder `skillId` of the user skills folder by the
// copy at `downloadUrl` (a local folder, ZIP file or "SKILL.md" as the
// install takes them, a ZIP URL, a code-host URL or "owner/repo"), keeping
// its ".env", emits "skills_changed" and answers the listing reply. The
// new copy is staged in ".upgrade-XXXXXX/<skillId>" beside the skill and
// swapped with it in one step; the old copy is then removed with the
// staging folder. At every moment a skill (old or new, with its ".env")
// is at its name. Once `cancel` (the call's token) is cancelled the download
// stops (the call rejects, the skill stays as it was); a swap under way
// finishes.
util::Result<util::Json> skills_upgrade(shell::App &app,
                                        const std::string &skillId,
                                        const std::string &downloadUrl,
                                        std::shared_ptr<ombrel::DbPool> state,
                                        const util::CancelToken &cancel = {});

// Tests: the step of an upgrade at which it stops as if the process had
// been killed there, leaving what it made where it is.
enum class UpgradeStop { None, BeforeSwap, AfterSwap };
void set_upgrade_stop_for_tests(UpgradeStop stop);

} // namespace skills
