/*
 * Reads facts about the running process from /proc and the file system, returning empty or error
 * results.
 */
#include "shell/process_info.hpp"

#include <fstream>
#include <iterator>

#include <unistd.h>

namespace shell {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Arguments are NUL-separated: "a\0b\0" gives a and b, the trailing NUL ending the loop, while
  // an empty argument in the middle stays as an empty string.
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      args.push_back(all.substr(start));
      break;
    }
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string current_folder() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

util::Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return util::err(ec.message());
  }
  return path;
}

} // namespace shell
