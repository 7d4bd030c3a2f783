/*
 * Saves and restores window geometry and display flags in a JSON file for the plug-in declared in
 * the header. setup reads the file into saved_ under the mutex; on_window_created gives each new
 * label a key from the launch's running count and applies the saved entry; save, run on a close
 * request and at exit, copies live window properties into saved_ and rewrites the whole map. Only
 * windows whose label got a key in on_window_created are saved, and a destroyed window's label
 * leaves keys_. The construction flags choose which properties are saved and restored; decorations
 * are only saved.
 */
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "util/log.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "shell::window_state";

// Leaves out untouched when the key is missing or holds another type; integers outside the 32-bit
// range are ignored, so a width of 3000000000 keeps the default 0 instead of wrapping.
template <class T>
void read_member(const util::Json &json, const char *key, T &out) {
  auto it = json.find(key);
  if (it == json.end()) {
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) {
      out = it->get<bool>();
    }
  } else {
    if (it->is_number_integer() && it->get<int64_t>() >= INT32_MIN &&
        it->get<int64_t>() <= INT32_MAX) {
      out = it->get<int>();
    }
  }
}

// Writes the file whole through a temporary file beside it.
util::Status write_whole(const fs::path &path, const std::string &content) {
  // mkstemp replaces the six X's with a unique suffix and creates the file exclusively; keeping it
  // beside the target keeps the later rename within one folder.
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return util::err(std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop advances by n until all of content is out;
  // EINTR retries without advancing.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // errno is copied first because close and unlink may change it.
      const int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return util::err(std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The temporary replaces path only after a successful close, so the old file stays whole until
  // the rename; on either failure the temporary is removed.
  if (::close(fd) != 0 || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return util::err(std::strerror(e));
  }
  return {};
}

} // namespace

// All eight members are written whatever the plug-in flags; from_json reads the same keys.
util::Json SavedWindowState::to_json() const {
  util::Json out = util::Json::object();
  out["width"] = width;
  out["height"] = height;
  out["x"] = x;
  out["y"] = y;
  out["maximized"] = maximized;
  out["visible"] = visible;
  out["decorated"] = decorated;
  out["fullscreen"] = fullscreen;
  return out;
}

SavedWindowState SavedWindowState::from_json(const util::Json &json) {
  SavedWindowState state;
  // A non-object value, such as an array stored under a window key, gives the all-default state.
  if (!json.is_object()) {
    return state;
  }
  read_member(json, "width", state.width);
  read_member(json, "height", state.height);
  read_member(json, "x", state.x);
  read_member(json, "y", state.y);
  read_member(json, "maximized", state.maximized);
  read_member(json, "visible", state.visible);
  read_member(json, "decorated", state.decorated);
  read_member(json, "fullscreen", state.fullscreen);
  return state;
}

WindowStatePlugin::WindowStatePlugin(std::string file_name, uint32_t flags)
    : file_name_(std::move(file_name)), flags_(flags) {}

std::optional<fs::path> WindowStatePlugin::file() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_;
}

util::Status WindowStatePlugin::setup(App &app) {
  auto dir = app.paths().app_config_dir();
  // Without a configuration folder file_ stays empty, so save later writes nothing, and setup
  // still succeeds.
  if (!dir) {
    util::log::warn(kLogTarget, "no configuration folder: {}", dir.error());
    return {};
  }
  const fs::path path = *dir / file_name_;
  std::map<std::string, SavedWindowState> saved;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves saved empty without a warning; one that opens but is not a
  // JSON object is logged and also remembers nothing.
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    auto json = util::parse_json(text);
    if (json && json->is_object()) {
      for (const auto &[key, value] : json->items()) {
        saved[key] = SavedWindowState::from_json(value);
      }
    } else {
      util::log::warn(kLogTarget, "{} is not a window-state file",
                      path.string());
    }
  }
  // The file is read without the lock; only the results are published under it.
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = path;
  saved_ = std::move(saved);
  return {};
}

void WindowStatePlugin::on_window_created(App &app, const std::string &label) {
  std::optional<SavedWindowState> state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // opened_ never goes down, so the third window of a launch is "window-3" even if the second
    // was closed meanwhile.
    ++opened_;
    const std::string key =
        opened_ == 1 ? std::string("main") : fmt::format("window-{}", opened_);
    keys_[label] = key;
    if (auto it = saved_.find(key); it != saved_.end()) {
      state = it->second;
    }
  }
  if (!state) {
    return;
  }
  // The app is called without holding mutex_, working from the copy taken above.
  auto info = app.window(label);
  if (!info) {
    return;
  }
  WindowBounds bounds{info->x, info->y, info->width, info->height};
  // Size is taken only when both saved dimensions are positive, so a default 0x0 entry keeps the
  // current size; position is taken as saved, even 0,0.
  if ((flags_ & kStateSize) && state->width > 0 && state->height > 0) {
    bounds.width = state->width;
    bounds.height = state->height;
  }
  if (flags_ & kStatePosition) {
    bounds.x = state->x;
    bounds.y = state->y;
  }
  // Bounds are set only when a size or position flag is on and the result differs from the current
  // bounds.
  if ((flags_ & (kStateSize | kStatePosition)) &&
      (bounds.x != info->x || bounds.y != info->y ||
       bounds.width != info->width || bounds.height != info->height)) {
    (void)app.set_window_bounds(label, bounds);
  }
  // Maximized, fullscreen and visible are only ever switched on; a saved false leaves the window
  // as created.
  if ((flags_ & kStateMaximized) && state->maximized) {
    (void)app.set_maximized(label, true);
  }
  if ((flags_ & kStateFullscreen) && state->fullscreen) {
    (void)app.set_fullscreen(label, true);
  }
  if ((flags_ & kStateVisible) && state->visible) {
    (void)app.show_window(label);
    (void)app.focus_window(label);
  }
}

void WindowStatePlugin::on_window_event(App &app, const WindowEvent &event) {
  if (event.kind == WindowEventKind::CloseRequested) {
    if (auto saved = save(app); !saved) {
      util::log::warn(kLogTarget, "window state not saved: {}", saved.error());
    }
  } else if (event.kind == WindowEventKind::Destroyed) {
    // Dropping the key makes later saves skip this window; its entry stays in saved_ and in the
    // file.
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.erase(event.label);
  }
}

void WindowStatePlugin::on_exit(App &app) {
  if (auto saved = save(app); !saved) {
    util::log::warn(kLogTarget, "window state not saved: {}", saved.error());
  }
}

util::Status WindowStatePlugin::save(App &app) {
  // The window list is fetched before taking mutex_, so the app is not called under the lock.
  const auto windows = app.windows();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) {
    return {};
  }
  bool changed = false;
  for (const auto &w : windows) {
    auto key = keys_.find(w.label);
    if (key == keys_.end()) {
      continue;
    }
    // operator[] creates an entry for a key the file did not hold yet.
    SavedWindowState &state = saved_[key->second];
    if ((flags_ & kStateSize) && w.width > 0 && w.height > 0) {
      state.width = w.width;
      state.height = w.height;
    }
    if (flags_ & kStatePosition) {
      state.x = w.x;
      state.y = w.y;
    }
    if (flags_ & kStateMaximized) {
      state.maximized = w.maximized;
    }
    if (flags_ & kStateVisible) {
      state.visible = w.visible;
    }
    if (flags_ & kStateDecorations) {
      state.decorated = w.decorated;
    }
    if (flags_ & kStateFullscreen) {
      state.fullscreen = w.fullscreen;
    }
    // Set for every keyed open window, whether or not a value differed, so any such window causes
    // a rewrite.
    changed = true;
  }
  if (!changed) {
    return {};
  }
  util::Json out = util::Json::object();
  // Every entry is written, including keys from the file whose windows are not open this launch.
  for (const auto &[key, state] : saved_) {
    out[key] = state.to_json();
  }
  // The folder must exist before the temporary file is made beside the target.
  if (auto made = ensure_private_dir(file_->parent_path()); !made) {
    return std::move(made).take_error();
  }
  return write_whole(*file_, util::dump_json(out));
}

} // namespace shell
