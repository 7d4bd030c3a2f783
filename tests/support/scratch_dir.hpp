// A temporary folder, removed with everything in it when it goes out of
// scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace testing_support {

class ScratchDir {
public:
  ScratchDir() {
    char tmpl[] = "/tmp/quorrin-test-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace testing_support
