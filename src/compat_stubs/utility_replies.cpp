/*
 * Builds the small JSON success and failure replies of the utility commands and turns paths into
 * reply text.
 */
#include "compat_stubs/utility_replies.hpp"

#include "util/text.hpp"

namespace compat_stubs {

util::Json success_reply() {
  util::Json out = util::Json::object();
  out["success"] = true;
  return out;
}

util::Json failure_reply(std::string_view error) {
  util::Json out = util::Json::object();
  out["error"] = std::string(error);
  out["success"] = false;
  return out;
}

std::string path_reply_text(const std::filesystem::path &path) {
  // native() gives the platform's path bytes; utf8_lossy makes them valid text for a JSON reply.
  return util::utf8_lossy(path.native());
}

} // namespace compat_stubs
