/*
 * Sends each log line to standard output, to an optional size-capped file and to an optional test
 * callback. Both spdlog loggers live in one never-destroyed Sinks guarded by its mutex. init
 * installs the file logger and shutdown_file drops it. write copies whichever loggers exist under
 * the lock and logs outside it. Each logger's pattern adds the UTC date and time, so the test
 * callback gets the line without them.
 */
#include "util/log.hpp"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace util::log {

namespace {

struct Sinks {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> out;
  std::shared_ptr<spdlog::logger> file;
};

// Allocated once and never freed, so threads still logging at process exit never reach a destroyed
// logger; the stdout logger exists from first use, the file logger only after init.
Sinks &sinks() {
  static Sinks *s = [] {
    auto *made = new Sinks();
    made->out = std::make_shared<spdlog::logger>(
        "stdout", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    return made;
  }();
  return *s;
}

// Read without the mutex on every write; a change takes effect from the next line.
std::atomic<bool> g_stdout_enabled{true};

// Never destroyed, like the sinks: threads may log while the process ends.
struct TestSink {
  std::mutex mutex;
  std::function<void(std::string_view)> fn;
};

TestSink &test_sink() {
  static TestSink *s = new TestSink();
  return *s;
}

void configure(spdlog::logger &logger) {
  // The date and time come from spdlog in UTC; target and level are part of
  // the message so that one logger serves every target.
  logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%d][%H:%M:%S]%v", spdlog::pattern_time_type::utc));
  // Every level passes and each line is flushed as it is written, so the file already holds a line
  // when its call returns.
  logger.set_level(spdlog::level::trace);
  logger.flush_on(spdlog::level::trace);
}

} // namespace

std::string_view level_name(Level level) {
  switch (level) {
  case Level::Error:
    return "ERROR";
  case Level::Warn:
    return "WARN";
  case Level::Info:
    return "INFO";
  case Level::Debug:
    return "DEBUG";
  case Level::Trace:
    return "TRACE";
  }
  return "INFO";
}

Status init(const std::filesystem::path &dir, const std::string &file_name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return err(ec.message());
  }
  std::shared_ptr<spdlog::logger> file;
  try {
    // One file, no older copy: at the cap the file starts afresh. The file
    // is never handed to programs we start (web processes, xdg-open, ...).
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t &, std::FILE *stream) {
      const int fd = ::fileno(stream);
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    };
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (dir / file_name).string(), kMaxFileBytes, 0, false, handlers);
    file = std::make_shared<spdlog::logger>("file", sink);
  } catch (const std::exception &e) {
    return err(e.what());
  }
  // Built and configured before the lock is taken, so a failure above leaves any earlier file
  // target in place.
  configure(*file);
  Sinks &s = sinks();
  std::lock_guard<std::mutex> lock(s.mutex);
  configure(*s.out);
  // A writer that already copied the old file logger keeps it alive until its line is written.
  s.file = std::move(file);
  return {};
}

void shutdown_file() {
  Sinks &s = sinks();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.file.reset();
}

void set_stdout_enabled(bool enabled) { g_stdout_enabled = enabled; }

void set_test_sink(std::function<void(std::string_view line)> sink) {
  TestSink &t = test_sink();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.fn = std::move(sink);
}

bool enabled(Level) { return true; }

void write(Level level, std::string_view target, std::string_view message) {
  std::string line =
      fmt::format("[{}][{}] {}", target, level_name(level), message);
  Sinks &s = sinks();
  std::shared_ptr<spdlog::logger> file;
  std::shared_ptr<spdlog::logger> out;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    static bool configured = false;
    // Lines written before init still get the UTC pattern; the flag is only read and set under the
    // mutex.
    if (!configured) {
      configure(*s.out);
      configured = true;
    }
    file = s.file;
    out = s.out;
  }
  if (g_stdout_enabled) {
    out->info(line);
  }
  if (file) {
    file->info(line);
  }
  TestSink &t = test_sink();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.fn) {
    t.fn(line);
  }
}

void flush() {
  Sinks &s = sinks();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.out->flush();
  if (s.file) {
    s.file->flush();
  }
}

} // namespace util::log
