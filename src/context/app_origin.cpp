/*
 * Forwards the origin test to the shell and turns a call from any other page into the ACL
 * rejection text.
 */
#include "context/app_origin.hpp"

#include <fmt/format.h>

#include "shell/shell.hpp"

namespace context {

bool is_app_origin(std::string_view page_url) {
  return shell::is_app_origin(page_url);
}

std::optional<std::string> check_invoke_origin(std::string_view command,
                                               std::string_view page_url) {
  if (is_app_origin(page_url)) {
    return std::nullopt;
  }
  return fmt::format("Command {} not allowed by ACL", command);
}

} // namespace context
