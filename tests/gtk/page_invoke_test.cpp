// The real quorrin under Xvfb: a page's invoke of many numbers is counted
// and built off the main thread, so another driver client's calls go on
// meanwhile; the invoke is answered (or refused in words), the page's next
// invoke after it, and the process's peak growth stays under its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "gtk/gtk_process.hpp"
#include "support/headless_process.hpp"

namespace {

using gtk_testing::GtkProcess;
using gtk_testing::TempHome;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char *kStartUrl = "quorrin://localhost";
constexpr std::size_t kBoundBytes = std::size_t{768} << 20;

std::string clear_refs_path(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/clear_refs";
}

// Runs scripts in the first window of `process`, once its start page has
// loaded.
class StartPage {
public:
  explicit StartPage(GtkProcess &process) : client_(process.connect()) {
    label_ = client_->verb("windows")["ok"][0]["label"].get<std::string>();
  }

  Json eval(const std::string &script) {
    return client_->verb("eval", Json{{"label", label_}, {"script", script}});
  }

  bool wait_loaded() {
    for (int i = 0; i < 3000; ++i) {
      const Json r = eval("document.readyState === 'complete' ? "
                          "location.href : ''");
      if (r.value("ok", Json()).is_string() &&
          r["ok"].get<std::string>().rfind(kStartUrl, 0) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

private:
  std::unique_ptr<testing_support::DriverClient> client_;
  std::string label_;
};

TEST(PageInvoke, ALargeInvokeIsBuiltOffTheMainThreadAndAnswered) {
  const std::string xvfb_run = gtk_testing::find_xvfb_run();
  if (xvfb_run.empty()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  TempHome home;
  GtkProcess process(xvfb_run, QUORRIN_GTK_BIN, home, "large");
  StartPage page(process);
  auto other = process.connect();
  const auto eval = [&](const std::string &script) {
    return page.eval(script);
  };
  ASSERT_TRUE(page.wait_loaded()) << process.output();
  const pid_t pid = gtk_testing::program_in_group(process.group());
  ASSERT_GT(pid, 0);
  const Json version = other->invoke("app_get_version")["ok"];

  struct Row {
    std::size_t numbers;
    bool fits; // its value fits the budget: it is answered, never refused
  };
  // Past the budget with its text; then one that goes in a few parts.
  const Row rows[] = {{30'000'000, false}, {3'000'000, true}};
  // A small invoke's round trip from the page, for the figures.
  const Json small =
      eval("(async () => { let worst = 0;"
           "  for (let i = 0; i < 20; ++i) { const t0 = performance.now();"
           "    await window.__QUORRIN__.invoke('app_get_version');"
           "    worst = Math.max(worst, performance.now() - t0); }"
           "  return worst; })()");
  std::printf("[ a small invoke ] worst of 20: %.1f ms\n",
              small.value("ok", -1.0));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.numbers);
    // The peak is measured from here on.
    std::ofstream(clear_refs_path(pid)) << "5";
    const std::size_t before = testing_support::resident_bytes(pid);
    std::atomic<bool> done{false};
    double worst = 0;
    std::size_t calls = 0;
    std::thread others([&] {
      while (!done.load()) {
        const auto t0 = Clock::now();
        const Json reply = other->invoke("app_get_version");
        worst = std::max(
            worst, std::chrono::duration<double>(Clock::now() - t0).count());
        ++calls;
        EXPECT_EQ(reply["ok"], version) << reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // The large invoke, then a small one: the page's calls keep their
    // order.
    const std::string script =
        "(async () => {"
        "  const n = new Array(" +
        std::to_string(row.numbers) +
        ").fill(0);"
        "  const order = [];"
        "  const big = window.__QUORRIN__.invoke('app_get_version', {n})"
        "    .then(v => { order.push('big'); return {resolved: v}; },"
        "          e => { order.push('big'); return {rejected: String(e)}; });"
        "  const small = window.__QUORRIN__.invoke('app_get_version')"
        "    .then(v => { order.push('small'); return v; });"
        "  return {big: await big, small: await small, order};"
        "})()";
    Json reply;
    try {
      reply = eval(script);
    } catch (const std::runtime_error &) {
      // Slow machine: the page's script took longer than the client waits.
    }
    done = true;
    others.join();
    const std::size_t peak = testing_support::peak_resident_bytes(pid);
    const std::size_t growth = peak > before ? peak - before : 0;
    std::printf("[ a page's invoke of %zu numbers ] peak growth %zu MiB; "
                "another client's calls: %zu, worst %.3f s\n",
                row.numbers, growth >> 20, calls, worst);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 300);
    const Json &ok = reply["ok"];
    EXPECT_EQ(ok["small"], version);
    EXPECT_EQ(ok["order"], (Json{"big", "small"}));
    if (row.fits || ok["big"].contains("resolved")) {
      EXPECT_EQ(ok["big"].value("resolved", Json()), version) << ok["big"];
    } else {
      EXPECT_NE(ok["big"].value("rejected", "").find("too large"),
                std::string::npos)
          << ok["big"];
    }
    EXPECT_LT(growth, kBoundBytes);
    EXPECT_GE(calls, 1u);
  }
}

// A call in parts whose text holds characters of two, three and four
// bytes (a pair of UTF-16 units among them at every place of a part's end)
// is joined whole, in the room its first part asked for.
TEST(PageInvoke, ALongCallOfCharactersOfManyBytesIsJoinedWhole) {
  const std::string xvfb_run = gtk_testing::find_xvfb_run();
  if (xvfb_run.empty()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  TempHome home;
  GtkProcess process(xvfb_run, QUORRIN_GTK_BIN, home, "parts");
  StartPage page(process);
  ASSERT_TRUE(page.wait_loaded()) << process.output();
  const Json reply = page.eval(
      "(async () => {"
      "  const answers = [];"
      "  for (const pad of ['', 'a', 'aa', 'aaa']) {"
      "    const s = pad + '\\u00e9\\u4e2d\\ud83d\\ude00'.repeat(300000);"
      "    answers.push(await window.__QUORRIN__.invoke('app_get_version', {s})"
      "      .then(v => ({resolved: v}), e => ({rejected: String(e)})));"
      "  }"
      "  const version = await window.__QUORRIN__.invoke('app_get_version');"
      "  return {answers, version};"
      "})()");
  ASSERT_TRUE(reply.contains("ok")) << reply;
  const Json &ok = reply["ok"];
  ASSERT_EQ(ok["answers"].size(), 4u) << ok;
  for (const Json &answer : ok["answers"]) {
    EXPECT_EQ(answer.value("resolved", Json()), ok["version"]) << answer;
  }
}

} // namespace
