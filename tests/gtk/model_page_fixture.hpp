// A desktop program under Xvfb whose model settings point at a fake model
// API, with helpers to run scripts in its first window.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "gtk_process.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"

namespace gtk_testing {

// The body of a model answer that is one text block.
inline std::string text_reply(const std::string &text) {
  return nlohmann::json{
      {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
      {"role", "assistant"},
      {"stop_reason", "end_turn"}}
      .dump();
}

// A secret as the screens show it: its last four characters after four
// dots, nothing of a secret of eight characters or fewer.
inline std::string mask_of(const std::string &secret) {
  return secret.size() > 8 ? "••••" + secret.substr(secret.size() - 4)
                           : "••••••••";
}

class ModelPageTest : public ::testing::Test {
protected:
  using Json = nlohmann::json;

  void SetUp() override {
    xvfb_run_ = find_xvfb_run();
    if (xvfb_run_.empty()) {
      GTEST_SKIP() << "xvfb-run is not installed";
    }
    proxies_.clear_proxies();
    // The settings a person saves in the model settings screen.
    const std::filesystem::path data =
        home_.path() / ".local" / "share" / kAppIdentifier;
    std::filesystem::create_directories(data);
    std::ofstream(data / "store.json")
        << Json{{"app_config",
                 {{"api", {{"key", "sk-test"}, {"baseUrl", model_.base_url()}}},
                  {"model", {{"defaultModel", "test-model"}}}}}}
               .dump();
  }

  // Gives the first window its size through the window-state file (before
  // launch).
  void window_size(int width, int height) {
    const std::filesystem::path config =
        home_.path() / ".config" / kAppIdentifier;
    std::filesystem::create_directories(config);
    std::ofstream(config / ".window-state.json")
        << Json{{"main",
                 {{"width", width}, {"height", height}, {"x", 0}, {"y", 0}}}}
               .dump();
  }

  // Starts the program; true once its first window shows the start page.
  //
  // For a walk by eye, QUORRIN_SCREENS_THEME=dark starts it in the dark
  // theme and QUORRIN_SCREENS_SIZE=WIDTHxHEIGHT in a window of that size,
  // whatever the test chose; the screenshots' names then carry both.
  bool launch(const std::string &name) {
    if (walk_theme() == "dark") {
      const std::filesystem::path settings =
          home_.path() / ".config" / "gtk-3.0" / "settings.ini";
      std::filesystem::create_directories(settings.parent_path());
      std::ofstream(settings) << "[Settings]\ngtk-application-prefer-dark-"
                                 "theme=1\n";
      proxies_.set("GTK_THEME", "Adwaita:dark");
    }
    int width = 0, height = 0;
    if (std::sscanf(walk_size().c_str(), "%dx%d", &width, &height) == 2) {
      window_size(width, height);
    }
    process_ =
        std::make_unique<GtkProcess>(xvfb_run_, QUORRIN_GTK_BIN, home_, name);
    client_ = process_->connect();
    label_ = client_->verb("windows")["ok"][0]["label"].get<std::string>();
    return wait_until("document.readyState === 'complete' && "
                      "location.href === 'quorrin://localhost'");
  }

  // Runs `script` in the page of the window `label` (the first window when
  // empty); a Promise is awaited.
  Json eval(const std::string &script, const std::string &label = {}) {
    return client_->verb("eval", Json{{"label", label.empty() ? label_ : label},
                                      {"script", script}});
  }

  // Opens one of the application's pages by its path in the window `label`
  // (the first window when empty) and waits until `ready` holds there. The
  // document that was there is marked, so that a page opened again is
  // waited for anew.
  bool open_page(const std::string &path, const std::string &ready = "true",
                 const std::string &label = {}) {
    eval("window.beforeOpen = true; location.href = 'quorrin://localhost" +
             path + "'; null",
         label);
    return wait_until("!window.beforeOpen && "
                      "document.readyState === 'complete' && "
                      "location.pathname === '" +
                          path + "' && (" + ready + ")",
                      label);
  }

  // Opens the co-worker page in the first window; true once its composer is
  // there.
  bool open_chat() {
    eval("location.href = 'quorrin://localhost/cowork.html'; null");
    return wait_until("document.readyState === 'complete' && "
                      "location.pathname === '/cowork.html' && "
                      "!!document.getElementById('prompt')");
  }

  // Types `text` into the composer of the first window and sends it.
  void send(const std::string &text) {
    const Json reply =
        eval("document.getElementById('prompt').value = " + Json(text).dump() +
             "; document.getElementById('composer').requestSubmit(); true");
    ASSERT_EQ(reply.value("ok", Json()), true) << reply.dump();
  }

  // The text of the shown conversation, as JSON text.
  std::string shown_messages() {
    return eval("document.getElementById('messages').innerText").dump();
  }

  // The reply of a command invoked from the first window's page.
  Json call(const std::string &cmd, const Json &args = Json::object()) {
    return eval("window.quorrin.invoke(" + Json(cmd).dump() + ", " +
                args.dump() + ")")["ok"];
  }

  // The text of the page of the window `label` (the first window when
  // empty), as JSON text.
  std::string page_text(const std::string &label = {}) {
    return eval("document.body.innerText", label).dump();
  }

  // The words shown beside a field (see forms.js), or "" when none are.
  std::string words_beside(const std::string &field) {
    const Json said = eval("(f => { const n = f.dataset.fieldError && "
                           "document.getElementById(f.dataset.fieldError);"
                           " return n && !n.hidden && n.previousElementSibling "
                           "=== f ? n.textContent : ''; })(" +
                           field + ")")["ok"];
    return said.is_string() ? said.get<std::string>() : "";
  }

  // A skill named `name` in a folder of the home; the folder.
  std::filesystem::path skill_source(const std::string &name) {
    const std::filesystem::path source = home_.path() / name;
    std::filesystem::create_directories(source);
    std::ofstream(source / "SKILL.md")
        << "---\nname: " << name << "\ndescription: Reads PDF forms\n---\n";
    return source;
  }

  // The skill `name` (see skill_source), installed through the command.
  void install_skill(const std::string &name) {
    ASSERT_EQ(call("skills_download",
                   {{"source", skill_source(name).string()}})["success"],
              true);
  }

  // Polls `script` in the page until it yields true.
  bool wait_until(const std::string &script, const std::string &label = {}) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
      if (eval(script, label).value("ok", Json()) == true) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Opens `path` of the application in a second window; its label once its
  // page is loaded with the bridge, empty when it did not come.
  std::string open_second_window(const std::string &path) {
    const Json opened =
        eval("window.__QUORRIN__.invoke('open_new_window_cmd', {url: '" + path +
             "'})");
    if (opened.value("ok", Json()) != true) {
      return {};
    }
    for (int attempt = 0; attempt < 6000; ++attempt) {
      const Json windows = client_->verb("windows")["ok"];
      for (const Json &w : windows) {
        if (w["label"] != label_ &&
            eval("document.readyState === 'complete' && !!window.__QUORRIN__",
                 w["label"].get<std::string>())
                    .value("ok", Json()) == true) {
          return w["label"];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // Asks `questions` (JSON text) through the bridge's ask-user route, as an
  // agent process does; the future gives the bridge's answer.
  std::future<testing_support::HttpReply>
  ask_user(const std::string &questions) {
    const Json config =
        eval("window.quorrin.invoke('mcp_refresh_bridge', {})")["ok"]["config"];
    const std::string url = config.value("askUserCallbackUrl", "");
    const auto port = static_cast<uint16_t>(
        std::stoi(url.substr(std::string("http://127.0.0.1:").size())));
    const std::string secret = config.value("secret", "");
    const std::string body = R"({"questions":)" + questions + "}";
    return std::async(std::launch::async, [port, secret, body] {
      return testing_support::http_request(
          port, {"POST",
                 "/askuser",
                 {{"Content-Type", "application/json"},
                  {"x-mcp-bridge-secret", secret}},
                 body});
    });
  }

  // Writes a PNG of the first window to `file_name` in the build folder and
  // checks that it reads back as an image.
  void screenshot(const std::string &file_name) {
    std::filesystem::path shot =
        std::filesystem::path(QUORRIN_BUILD_DIR) / file_name;
    if (!walk_theme().empty() || !walk_size().empty()) {
      shot.replace_filename(shot.stem().string() + "-" +
                            (walk_theme().empty() ? "light" : walk_theme()) +
                            (walk_size().empty() ? "" : "-" + walk_size()) +
                            shot.extension().string());
    }
    std::filesystem::remove(shot);
    const Json reply = client_->verb(
        "screenshot", Json{{"label", label_}, {"path", shot.string()}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    shell::gtk::GErrorOut error;
    auto image = shell::gtk::GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_file(shot.c_str(), error.out()));
    ASSERT_TRUE(image) << error.message();
    EXPECT_GT(gdk_pixbuf_get_width(image.get()), 0);
  }

  static std::string walk_theme() {
    const char *theme = std::getenv("QUORRIN_SCREENS_THEME");
    return theme ? theme : "";
  }
  static std::string walk_size() {
    const char *size = std::getenv("QUORRIN_SCREENS_SIZE");
    return size ? size : "";
  }

  std::string xvfb_run_;
  testing_support::ScopedEnv proxies_;
  TempHome home_;
  testing_support::FakeHttpServer model_;
  std::unique_ptr<GtkProcess> process_;
  std::unique_ptr<testing_support::DriverClient> client_;
  std::string label_;
};

} // namespace gtk_testing
