// The "window-state" plug-in: remembers where each window was and how it was
// shown, in a JSON file of the configuration folder, and puts a new window
// back there.
//
// Windows are remembered under a stable key, not under their labels (labels
// are new at every launch): the first window a launch opens is "main", the
// ones after it "window-2", "window-3", ... in the order they were opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {

// Which properties are saved and restored.
enum WindowStateFlag : uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
};

struct SavedWindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  util::Json to_json() const;
  // Missing or ill-typed members keep their defaults.
  static SavedWindowState from_json(const util::Json &json);
};

class WindowStatePlugin : public Plugin {
public:
  WindowStatePlugin(std::string file_name, uint32_t flags);

  std::string name() const override { return "window-state"; }
  // Reads the file (a missing or unreadable one remembers nothing).
  util::Status setup(App &app) override;
  // Gives the window its key and puts it back where it was.
  void on_window_created(App &app, const std::string &label) override;
  // A close request saves every window; a destroyed window drops its key.
  void on_window_event(App &app, const WindowEvent &event) override;
  // Saves every window.
  void on_exit(App &app) override;

  // The file: $XDG_CONFIG_HOME/<identifier>/<file name>.
  std::optional<std::filesystem::path> file() const;
  // Writes the state of every open window into the file (other keys stay).
  util::Status save(App &app);

private:
  std::string file_name_;
  uint32_t flags_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  std::map<std::string, SavedWindowState> saved_; // by key
  std::map<std::string, std::string> keys_;       // label -> key
  int opened_ = 0;
};

} // namespace shell
