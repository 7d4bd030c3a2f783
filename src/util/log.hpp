// The log facility: every level passes; each line goes to standard output and
// to one capped file in the log folder, written through as it is logged.
//
// Line layout: [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message (UTC).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/result.hpp"

namespace util::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::size_t kMaxFileBytes = 40000;

// Opens "<dir>/<file_name>" (created with its folder when missing) as the
// second target. Before this call lines go to standard output only.
Status init(const std::filesystem::path &dir, const std::string &file_name);

// Drops the file target (tests).
void shutdown_file();

// Stops writing to standard output (tests that only read the file).
void set_stdout_enabled(bool enabled);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
void flush();

// Tests: every line (without the date and time) is also handed to this
// function; an empty function removes it.
void set_test_sink(std::function<void(std::string_view line)> sink);

// The capitalised level name used in lines.
std::string_view level_name(Level level);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f,
           Args &&...args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f,
          Args &&...args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f,
          Args &&...args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f,
           Args &&...args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

} // namespace util::log
