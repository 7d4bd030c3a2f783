// The shell's plug-ins on plain Linux: the single-instance socket, the
// window-state file and the autostart entry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "shell/autostart.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"
#include "support/headless_fixture.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"

namespace {

using testing_support::RunningApp;
using testing_support::TempHome;
using util::Json;
namespace fs = std::filesystem;

std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EnvVar {
public:
  EnvVar(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name)) {
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

private:
  const char *name_;
  std::optional<std::string> old_;
};

TEST(SingleInstance, SocketFolder) {
  TempHome home;
  shell::PathResolver paths("io.quorrin.test");
  {
    EnvVar runtime("XDG_RUNTIME_DIR", (home.path() / "run").string());
    auto socket = shell::single_instance_socket(paths);
    ASSERT_TRUE(socket.ok()) << socket.error();
    EXPECT_EQ(*socket,
              home.path() / "run" / "io.quorrin.test" / "single-instance.sock");
    struct stat st {};
    ASSERT_EQ(::stat(socket->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    EnvVar relative("XDG_RUNTIME_DIR", "relative/run");
    auto socket = shell::single_instance_socket(paths);
    ASSERT_TRUE(socket.ok());
    EXPECT_EQ(*socket, home.path() / ".local" / "share" / "io.quorrin.test" /
                           "single-instance.sock");
  }
}

TEST(SingleInstance, LaunchesAreHandedToTheListener) {
  TempHome home;
  const fs::path socket = home.path() / "si.sock";
  // Nobody listens yet.
  auto none = shell::hand_over_launch(socket, {{"quorrin"}, "/"});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, std::string>> launches;
  RunningApp running(1);
  running.app().on_second_launch([&](shell::App &,
                                     const std::vector<std::string> &args,
                                     const std::string &cwd) {
    std::lock_guard<std::mutex> lock(mutex);
    launches.emplace_back(args, cwd);
  });
  {
    auto listener = shell::SingleInstanceListener::start(running.app(), socket);
    ASSERT_TRUE(listener.ok()) << listener.error();
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second listener on a live socket is refused.
    auto second = shell::SingleInstanceListener::start(running.app(), socket);
    EXPECT_FALSE(second.ok());

    auto handed = shell::hand_over_launch(
        socket, {{"quorrin", "msvo://x", "ünï code"}, "/home/u"});
    ASSERT_TRUE(handed.ok()) << handed.error();
    EXPECT_TRUE(*handed);
    running.on_main([] {});
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].first,
              (std::vector<std::string>{"quorrin", "msvo://x", "ünï code"}));
    EXPECT_EQ(launches[0].second, "/home/u");
  }
  // The listener removed its socket; a stale one left behind is replaced.
  EXPECT_FALSE(fs::exists(socket));
  {
    auto listener = shell::SingleInstanceListener::start(running.app(), socket);
    ASSERT_TRUE(listener.ok());
  }
  std::ofstream(home.path() / "plain") << "x";
  EXPECT_FALSE(
      shell::SingleInstanceListener::start(running.app(), home.path() / "plain")
          .ok());
}

TEST(WindowState, RestoresUnderAStableKey) {
  TempHome home;
  auto make_window = [](shell::App &app, const std::string &label) {
    shell::WindowOptions o;
    o.label = label;
    o.width = 1088;
    o.height = 700;
    ASSERT_TRUE(app.create_window(o).ok());
  };
  fs::path file;
  {
    auto plugin =
        std::make_shared<shell::WindowStatePlugin>(".window-state.json", 63u);
    RunningApp running(
        1, [&](shell::Builder &b) { b.plugins = {plugin}; }, "io.quorrin.test",
        false);
    auto &app = running.app();
    ASSERT_TRUE(plugin->setup(app).ok());
    make_window(app, "label-of-launch-1");
    make_window(app, "second-of-launch-1");
    ASSERT_TRUE(
        app.set_window_bounds("label-of-launch-1", {40, 50, 900, 600}).ok());
    ASSERT_TRUE(app.set_maximized("second-of-launch-1", true).ok());
    running.on_main([&] { plugin->on_exit(app); });
    file = *plugin->file();
  }
  EXPECT_EQ(file,
            home.path() / ".config" / "io.quorrin.test" / ".window-state.json");
  const Json saved = Json::parse(read_file(file));
  EXPECT_EQ(saved["main"], (Json{{"width", 900},
                                 {"height", 600},
                                 {"x", 40},
                                 {"y", 50},
                                 {"maximized", false},
                                 {"visible", true},
                                 {"decorated", true},
                                 {"fullscreen", false}}));
  EXPECT_EQ(saved["window-2"]["maximized"], true);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next launch's windows have new labels and are put back.
  auto plugin =
      std::make_shared<shell::WindowStatePlugin>(".window-state.json", 63u);
  RunningApp running(
      1, [&](shell::Builder &b) { b.plugins = {plugin}; }, "io.quorrin.test",
      false);
  auto &app = running.app();
  ASSERT_TRUE(plugin->setup(app).ok());
  make_window(app, "label-of-launch-2");
  make_window(app, "second-of-launch-2");
  const auto first = *app.window("label-of-launch-2");
  EXPECT_EQ(std::tie(first.x, first.y, first.width, first.height),
            std::make_tuple(40, 50, 900, 600));
  EXPECT_FALSE(first.maximized);
  EXPECT_TRUE(app.window("second-of-launch-2")->maximized);

  // A close request saves; a window closed for good keeps its last state
  // in the file.
  ASSERT_TRUE(
      app.set_window_bounds("label-of-launch-2", {1, 2, 800, 500}).ok());
  running.on_main([&] { (void)app.close_window("label-of-launch-2"); });
  EXPECT_EQ(Json::parse(read_file(file))["main"]["width"], 800);
}

TEST(WindowState, AFileThatIsNotStateRestoresNothing) {
  TempHome home;
  fs::create_directories(home.path() / ".config" / "io.quorrin.test");
  std::ofstream(home.path() / ".config" / "io.quorrin.test" /
                ".window-state.json")
      << "[not an object";
  auto plugin =
      std::make_shared<shell::WindowStatePlugin>(".window-state.json", 63u);
  RunningApp running(
      1, [&](shell::Builder &b) { b.plugins = {plugin}; }, "io.quorrin.test",
      false);
  ASSERT_TRUE(plugin->setup(running.app()).ok());
  shell::WindowOptions o;
  o.label = "w";
  o.width = 1088;
  o.height = 700;
  ASSERT_TRUE(running.app().create_window(o).ok());
  EXPECT_EQ(running.app().window("w")->width, 1088);
}

TEST(Autostart, DesktopEntry) {
  struct Case {
    std::vector<std::string> argv;
    const char *exec;
  };
  const Case cases[] = {
      {{"/usr/bin/quorrin", "--auto-launched"},
       "/usr/bin/quorrin --auto-launched"},
      {{"/opt/My Apps/quorrin", "--auto-launched"},
       R"("/opt/My Apps/quorrin" --auto-launched)"},
      {{"/opt/a$b/q", "100%"}, R"("/opt/a\\$b/q" 100%%)"},
      {{"/opt/back\\slash/q"}, R"("/opt/back\\\\slash/q")"},
      {{"/q", ""}, R"(/q "")"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(shell::desktop_exec_line(c.argv), c.exec);
  }

  TempHome home;
  testing_support::TestApp app;
  shell::AutostartPlugin plugin("Quorrin", {"--auto-launched"});
  EXPECT_EQ(plugin.entry_text("/usr/bin/quorrin"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quorrin\n"
            "Exec=/usr/bin/quorrin --auto-launched\nTerminal=false\n"
            "StartupNotify=false\n");
  EXPECT_FALSE(*plugin.is_enabled(app));
  ASSERT_TRUE(plugin.enable(app).ok());
  const fs::path entry =
      home.path() / ".config" / "autostart" / "io.quorrin.test.desktop";
  EXPECT_EQ(*plugin.entry_path(app), entry);
  EXPECT_TRUE(*plugin.is_enabled(app));
  EXPECT_NE(read_file(entry).find(" --auto-launched\n"), std::string::npos);
  ASSERT_TRUE(plugin.disable(app).ok());
  EXPECT_FALSE(*plugin.is_enabled(app));
  EXPECT_TRUE(plugin.disable(app).ok());
}

} // namespace
