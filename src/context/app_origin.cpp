#include "context/app_origin.hpp"

#include <fmt/format.h>

namespace context {

bool is_app_origin(std::string_view page_url) {
  if (!page_url.starts_with(kAppOrigin)) {
    return false;
  }
  const std::string_view rest = page_url.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' ||
         rest.front() == '#';
}

std::optional<std::string> check_invoke_origin(std::string_view command,
                                               std::string_view page_url) {
  if (is_app_origin(page_url)) {
    return std::nullopt;
  }
  return fmt::format("Command {} not allowed by ACL", command);
}

} // namespace context
