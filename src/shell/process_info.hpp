// What the operating system says about this process: its arguments, working
// folder and executable. Only the shell's plug-ins read them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace shell {

// The whole argument list, the program's own name first
// (/proc/self/cmdline).
std::vector<std::string> process_arguments();

// The working folder; empty when it cannot be read.
std::string current_folder();

// The running executable (/proc/self/exe).
util::Result<std::filesystem::path> executable_path();

} // namespace shell
