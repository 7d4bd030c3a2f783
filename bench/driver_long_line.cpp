// A driver client's call while another client sends a line of 60 MB: the
// call's round trip (median and worst) as a ratio to the same call on an
// idle driver, for a valid long line of one text, one broken at its very
// end, and a line of 30 million small numbers, both to a command that
// ignores its arguments (app_get_version) and to store_set, which writes
// them to the settings file. Two more rows: a call of 30 million numbers
// (an api_fetch body) queued behind its client's 16 fetches that hang on a
// silent local server, dropped when that client closes (the calls in the
// seconds after the close); and store_set of a value at the settings
// store's bound; a connection reset with a parked line of 20 million
// numbers (the calls in the seconds after the reset). Two rows of peak
// resident memory: three lines at half the budget, one line of 30 million
// numbers; and a row of four unfinished lines of 30 million numbers at once
// (two ended by their line feed, two by their sender's half close): the
// peak, what each line got back and the calls meanwhile. The last row is
// the window program's (under Xvfb): a page's invoke of 30 million numbers,
// the calls of another driver client meanwhile and the peak; it says so and
// is skipped when that program is not built or no display can be had.
// Each kind runs BENCH_ROUNDS rounds (default 3); the idle figure is
// measured before each round. QUORRIN_BENCH_APP names another build of the
// headless program to measure (an older one, for a figure before a
// change), in place of this build's; QUORRIN_BENCH_GTK_APP does the same
// for the window program.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "compat_stubs/store.hpp"
#include "raw_driver.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_process.hpp"
#include "support/numbers_text.hpp"
#ifdef QUORRIN_GTK_BIN
#include "gtk/gtk_process.hpp"
#endif

namespace {

using testing_support::HeadlessProcess;

constexpr std::size_t kLongLineBytes = 60'000'000;
constexpr int kIdleCalls = 200;
// A settings value as large as the store takes: the settings file's bound
// less room for the other settings and the value's key.
constexpr std::size_t kStoreValueBoundBytes =
    compat_stubs::kStoreSizeLimit - 1024;
// The calls that one client runs on the waiting lane at a time.
constexpr std::size_t kWaitingLaneShare = 16;
// How long the calls are timed after a queued call is dropped.
constexpr auto kAfterDrop = std::chrono::seconds(5);

constexpr const char *kForget =
    R"({"id":1,"cmd":"store_remove","args":{"key":"bench"}})";

constexpr const char *kCall =
    R"({"id":1,"cmd":"store_get","args":{"key":"theme"}})";

struct Figures {
  double idle = 0;      // median round trip on an idle driver, seconds
  double median = 0;    // median round trip while the long line is in flight
  double worst = 0;     // the longest of those
  double long_line = 0; // from the long line's first byte to its answer
  int calls = 0;
};

double call_seconds(bench::RawDriver &client) {
  const auto t0 = bench::Clock::now();
  (void)client.request(kCall);
  return bench::seconds_since(t0);
}

// What the other client does during a round: it sets `measure` while the
// calls that start count, gives how long the long line took in `seconds`,
// and returns once the driver holds nothing more of it.
using Scenario =
    std::function<void(std::atomic<bool> &measure, double &seconds)>;

using testing_support::zeros_list;

// Waits until the resident memory of `pid` stays put for a second: the
// values of the rows before are freed.
void wait_until_settled(pid_t pid) {
  for (double last = -10;;) {
    const double now = bench::rss_mib(pid);
    if (std::abs(now - last) < 1) {
      return;
    }
    last = now;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

Figures round(const std::filesystem::path &socket, const Scenario &scenario) {
  bench::RawDriver client(socket);
  Figures out;
  std::vector<double> idle;
  for (int i = 0; i < kIdleCalls; ++i) {
    idle.push_back(call_seconds(client));
  }
  out.idle = bench::median(idle);

  std::atomic<bool> measure{false};
  std::atomic<bool> answered{false};
  std::string failed;
  std::thread runner([&] {
    try {
      scenario(measure, out.long_line);
    } catch (const std::exception &e) {
      failed = e.what();
    }
    answered = true;
  });
  std::vector<double> loaded;
  while (!answered) {
    const bool counts = measure;
    const double took = call_seconds(client);
    if (counts) {
      loaded.push_back(took);
    }
  }
  runner.join();
  if (!failed.empty()) {
    throw std::runtime_error(failed);
  }
  if (loaded.empty()) {
    loaded.push_back(out.idle);
  }
  out.median = bench::median(loaded);
  out.worst = *std::max_element(loaded.begin(), loaded.end());
  out.calls = static_cast<int>(loaded.size());
  return out;
}

// Sends the line on a connection of its own and waits for its answer; then
// for the answer of a call after it, which runs once the line's value is
// freed, so that the next round finds the driver's budget free. With
// `must_be_taken`, an answer in error fails the benchmark.
Scenario send_line(const std::filesystem::path &socket, const std::string &line,
                   bool must_be_taken = false) {
  return [&socket, &line, must_be_taken](std::atomic<bool> &measure,
                                         double &seconds) {
    const auto t0 = bench::Clock::now();
    measure = true;
    bench::RawDriver long_client(socket);
    long_client.write(line);
    const std::string answer = long_client.read_line();
    seconds = bench::seconds_since(t0);
    if (must_be_taken && answer.find("\"err\"") != std::string::npos) {
      throw std::runtime_error("the line was refused: " +
                               answer.substr(0, 200));
    }
    measure = false;
    (void)long_client.request(R"({"id":2,"cmd":"app_get_version"})");
  };
}

// A client fills its share of the waiting lane with fetches that hang on
// the silent server, queues `line` (a fetch) behind them, then closes: the
// calls of the kAfterDrop after the close count.
Scenario drop_queued(const std::filesystem::path &socket,
                     testing_support::FakeHttpServer &silent,
                     const std::string &line) {
  return
      [&socket, &silent, &line](std::atomic<bool> &measure, double &seconds) {
        const std::size_t before = silent.requests().size();
        for (std::size_t i = 0; i <= kWaitingLaneShare; ++i) {
          silent.push_stream(
              [](testing_support::ReplyStream &out) { out.wait_for_close(); });
        }
        {
          bench::RawDriver dropper(socket);
          std::string hanging;
          for (std::size_t i = 0; i < kWaitingLaneShare; ++i) {
            hanging += R"({"id":0,"cmd":"api_fetch","args":{"url":")" +
                       silent.base_url() + "/hang\"}}\n";
          }
          dropper.write(hanging);
          const auto limit = bench::Clock::now() + std::chrono::seconds(60);
          while (silent.requests().size() < before + kWaitingLaneShare) {
            if (bench::Clock::now() > limit) {
              throw std::runtime_error("the fetches did not reach the server");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          // The line is queued on the lane once the call after it is answered.
          (void)dropper.request(line + "\n" +
                                R"({"id":2,"cmd":"app_get_version"})");
          measure = true;
        }
        const auto t0 = bench::Clock::now();
        std::this_thread::sleep_for(kAfterDrop);
        seconds = bench::seconds_since(t0);
      };
}

// --- a connection reset with a parked line ---------------------------------
// A client leaves kUnreadReplies replies of a settings value unread (past
// the 32 MiB at which its next requests wait), sends `line` (parsed, then
// parked behind them) and closes its socket with the replies unread: the
// connection is reset. The calls of the kAfterDrop after the reset count.
constexpr std::size_t kUnreadValueBytes = 200'000;
constexpr std::size_t kUnreadReplies = 250;

Scenario reset_parked(const std::filesystem::path &socket, pid_t app,
                      const std::string &line) {
  return [&socket, app, &line](std::atomic<bool> &measure, double &seconds) {
    // Until the values of the rows before are freed (their charge with
    // them), so that the line fits the driver's budget.
    wait_until_settled(app);
    (void)bench::RawDriver(socket).request(
        R"({"id":1,"cmd":"store_set","args":{"key":"unread","value":")" +
        std::string(kUnreadValueBytes, 'u') + "\"}}");
    {
      bench::RawDriver parked(socket);
      std::string gets;
      for (std::size_t i = 0; i < kUnreadReplies; ++i) {
        gets += R"({"id":0,"cmd":"store_get","args":{"key":"unread"}})"
                "\n";
      }
      parked.write(gets);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double before = bench::rss_mib(app);
      parked.write(line + "\n");
      // Parsed: most of its value is resident and the memory stays put
      // (the array's last growth holds it twice for a moment).
      const double value_mib = static_cast<double>(line.size()) * 8 / 1048576;
      const auto limit = bench::Clock::now() + std::chrono::seconds(120);
      for (double last = bench::rss_mib(app);;) {
        if (bench::Clock::now() > limit) {
          throw std::runtime_error("the parked line was never parsed");
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double now = bench::rss_mib(app);
        if (std::abs(now - last) < 1 && now > before + value_mib * 0.9) {
          break;
        }
        last = now;
      }
      measure = true;
    } // closed with its replies unread: reset
    const auto t0 = bench::Clock::now();
    std::this_thread::sleep_for(kAfterDrop);
    seconds = bench::seconds_since(t0);
  };
}

// A line that peak_of sends: its text (with its line feed, when it has
// one), and whether its sender then shuts down its sending side, after
// which the shell answers what it got and closes the connection.
struct Line {
  // Not explicit: a text alone is a line that ends as its text does.
  Line(std::string text, bool half_close = false)
      : text(std::move(text)), half_close(half_close) {}
  std::string text;
  bool half_close;
};

// What a line got back: an answer, a refusal in words ("err"), or its
// connection closed before the shell was done with it.
enum class Got { Answered, Refused, Closed };

// Sends `line` on a connection of its own and waits until the shell holds
// nothing more of it; the words of a refusal go to `words`.
Got send_and_wait(const std::filesystem::path &socket, const Line &line,
                  std::string &words) {
  Got got = Got::Closed;
  try {
    bench::RawDriver client(socket);
    client.write(line.text);
    if (line.half_close) {
      client.half_close();
    }
    const std::string answer = client.read_line();
    got = Got::Answered;
    if (answer.find("\"err\"") != std::string::npos) {
      got = Got::Refused;
      const auto reply = nlohmann::json::parse(answer, nullptr, false);
      if (reply.is_object() && reply.contains("err")) {
        words = reply["err"].is_string() ? reply["err"].get<std::string>()
                                         : reply["err"].dump();
      }
    }
    if (line.half_close) {
      // Done once the shell closes the connection, after its last answer.
      try {
        for (;;) {
          (void)client.read_line();
        }
      } catch (const std::runtime_error &) {
      }
    } else {
      // Answered once the line's value is freed.
      (void)client.request(R"({"id":2,"cmd":"app_get_version"})");
    }
  } catch (const std::runtime_error &) {
    return Got::Closed;
  }
  return got;
}

// Peak resident memory over the start of a fresh process (one per row, so
// that the peak is the row's own) while `lines` are sent on connections of
// their own at once, each waited for; what each line got back. With
// `others`, another client's calls are timed meanwhile (see round()).
struct Peak {
  double mib = 0;
  std::vector<Got> got; // of each line, in the order given
  std::string refusal;  // the words of a refusal, when there was one
  int count(Got what) const {
    return static_cast<int>(std::count(got.begin(), got.end(), what));
  }
};

Peak peak_of(const char *app_path, const std::vector<Line> &lines,
             Figures *others = nullptr) {
  HeadlessProcess app(app_path);
  app.connect();
  const std::size_t start = testing_support::resident_bytes(app.pid());
  Peak out;
  out.got.resize(lines.size());
  std::vector<std::string> words(lines.size());
  const auto send_all = [&] {
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      clients.emplace_back([&, i] {
        out.got[i] = send_and_wait(app.socket_path(), lines[i], words[i]);
      });
    }
    for (auto &c : clients) {
      c.join();
    }
  };
  if (others) {
    *others = round(app.socket_path(),
                    [&](std::atomic<bool> &measure, double &seconds) {
                      const auto t0 = bench::Clock::now();
                      measure = true;
                      send_all();
                      measure = false;
                      seconds = bench::seconds_since(t0);
                    });
  } else {
    send_all();
  }
  const std::size_t peak = testing_support::peak_resident_bytes(app.pid());
  out.mib = static_cast<double>(peak - std::min(peak, start)) / (1 << 20);
  for (const std::string &w : words) {
    if (!w.empty()) {
      out.refusal = w;
      break;
    }
  }
  return out;
}

// The rows of peak memory: three lines whose values each hold half the
// driver's budget, and the line of 30 million numbers, whose peak is at its
// free.
void peak_rows(const char *app_path, int rounds) {
  auto numbers_line = [](std::size_t n) {
    return R"({"id":1,"cmd":"app_get_version","args":{"n":[)" + zeros_list(n) +
           "]}}\n";
  };
  struct Row {
    const char *name;
    std::vector<Line> lines;
  };
  // A number takes 16 bytes of its array: half the budget of 512 MiB.
  const std::string half = numbers_line((std::size_t{256} << 20) / 16);
  const Row rows[] = {{"three lines at half the budget (peak resident memory)",
                       {half, half, half}},
                      {"one line of 30 million numbers (peak at its free)",
                       {numbers_line(30'000'000)}}};
  for (const auto &row : rows) {
    std::vector<double> peaks;
    int refused = 0;
    int closed = 0;
    for (int r = 0; r < rounds; ++r) {
      const Peak p = peak_of(app_path, row.lines);
      peaks.push_back(p.mib);
      refused += p.count(Got::Refused);
      closed += p.count(Got::Closed);
    }
    std::printf("  %s: peak growth, median of rounds %.0f MiB, worst %.0f "
                "MiB; lines in all rounds: %zu, refused in words %d, their "
                "connection closed %d\n",
                row.name, bench::median(peaks),
                *std::max_element(peaks.begin(), peaks.end()),
                row.lines.size() * static_cast<std::size_t>(rounds), refused,
                closed);
  }
}

// The worst of the other client's calls in each round, as printed.
void print_others(const char *name, const std::vector<Figures> &rounds) {
  std::vector<double> worst, ratio;
  for (const Figures &f : rounds) {
    worst.push_back(f.worst);
    ratio.push_back(f.worst / f.idle);
  }
  std::printf("  %s: store_get on another connection, worst wait: median of "
              "rounds %.1f ms, worst of all rounds %.1f ms (%.1fx the idle "
              "call, median of rounds)\n",
              name, bench::median(worst) * 1e3,
              *std::max_element(worst.begin(), worst.end()) * 1e3,
              bench::median(ratio));
}

// Four lines of 30 million numbers at once, each cut before the array's
// `]`: two ended by their line feed, two by their sender's half close.
void unfinished_lines_row(const char *app_path, int rounds) {
  const char *name = "four unfinished lines of 30 million numbers at once";
  const std::string text = R"({"id":1,"cmd":"app_get_version","args":{"n":[)" +
                           zeros_list(30'000'000);
  const std::vector<Line> lines = {Line(text + "\n"), Line(text + "\n"),
                                   Line(text, true), Line(text, true)};
  std::vector<double> peaks;
  std::vector<Figures> others;
  // What the lines got back, by how they ended: [half close][Got].
  int got[2][3] = {};
  std::string refusal;
  for (int r = 0; r < rounds; ++r) {
    Figures f;
    const Peak p = peak_of(app_path, lines, &f);
    peaks.push_back(p.mib);
    others.push_back(f);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ++got[lines[i].half_close][static_cast<int>(p.got[i])];
    }
    if (refusal.empty()) {
      refusal = p.refusal;
    }
    std::printf("  %s round %d: peak growth %.0f MiB; store_get meanwhile: "
                "idle %.3f ms, %d calls, median %.3f ms, worst %.1f ms; all "
                "lines done after %.2f s\n",
                name, r + 1, p.mib, f.idle * 1e3, f.calls, f.median * 1e3,
                f.worst * 1e3, f.long_line);
  }
  const std::size_t each = 2 * static_cast<std::size_t>(rounds);
  std::printf("  %s: peak growth, median of rounds %.0f MiB, worst %.0f MiB; "
              "lines in all rounds: ended by a line feed %zu (answered %d, "
              "refused in words %d, their connection closed %d), ended by a "
              "half close %zu (answered %d, refused in words %d, their "
              "connection closed %d)\n",
              name, bench::median(peaks),
              *std::max_element(peaks.begin(), peaks.end()), each, got[0][0],
              got[0][1], got[0][2], each, got[1][0], got[1][1], got[1][2]);
  if (!refusal.empty()) {
    std::printf("  %s: a refusal's words: %.200s\n", name, refusal.c_str());
  }
  print_others(name, others);
}

// A page of the window program invokes app_get_version with 30 million
// numbers (through the driver's eval verb); another driver client's calls
// meanwhile, and the program's peak growth over each round.
void page_invoke_row(int rounds) {
  const char *name = "a page's invoke of 30 million numbers in the window";
#ifndef QUORRIN_GTK_BIN
  (void)rounds;
  std::printf("  %s: skipped, the window program is not part of this "
              "build\n",
              name);
#else
  using Json = nlohmann::json;
  const char *other_gtk = std::getenv("QUORRIN_BENCH_GTK_APP");
  const std::string program = other_gtk ? other_gtk : QUORRIN_GTK_BIN;
  if (!std::filesystem::exists(program)) {
    std::printf("  %s: skipped, the window program is not built\n", name);
    return;
  }
  const std::string xvfb_run = gtk_testing::find_xvfb_run();
  if (xvfb_run.empty()) {
    std::printf("  %s: skipped, no display (xvfb-run is not installed)\n",
                name);
    return;
  }
  gtk_testing::TempHome home;
  gtk_testing::GtkProcess process(xvfb_run, program, home, "bench");
  std::unique_ptr<testing_support::DriverClient> control;
  try {
    control = process.connect();
  } catch (const std::runtime_error &e) {
    const std::string why = e.what();
    std::printf("  %s: skipped, the program did not start on a display of "
                "its own: %s\n",
                name, why.substr(0, why.find('\n')).c_str());
    return;
  }
  const std::string label =
      control->verb("windows")["ok"][0]["label"].get<std::string>();
  const auto eval = [&](const std::string &script) {
    return control->verb("eval", Json{{"label", label}, {"script", script}});
  };
  // The large invoke may take longer than the client's wait for a reply:
  // its reply is waited for again, for up to two minutes in all.
  const auto eval_slow = [&](const std::string &script) {
    const auto id = control->send(
        Json{{"driver", "eval"}, {"label", label}, {"script", script}});
    for (int waits = 1;; ++waits) {
      try {
        return control->wait_reply(id);
      } catch (const std::runtime_error &) {
        if (waits == 4 || !process.running()) {
          throw;
        }
      }
    }
  };
  bool loaded = false;
  for (int i = 0; i < 3000 && !loaded; ++i) {
    const Json r = eval("document.readyState === 'complete' && "
                        "location.href.startsWith('quorrin://localhost')");
    loaded = r.value("ok", Json()) == true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t pid = gtk_testing::program_in_group(process.group(), program);
  if (!loaded || pid <= 0) {
    throw std::runtime_error("the window program did not load its page");
  }
  // The large invoke, then a small one after it (the page's calls keep
  // their order).
  const std::string script =
      "(async () => {"
      "  const n = new Array(30000000).fill(0);"
      "  const big = await window.__QUORRIN__.invoke('app_get_version', {n})"
      "    .then(v => ({answered: v}), e => ({refused: String(e)}));"
      "  await window.__QUORRIN__.invoke('app_get_version');"
      "  return big;"
      "})()";
  const std::string clear_refs = "/proc/" + std::to_string(pid) + "/clear_refs";
  std::vector<double> peaks;
  std::vector<Figures> others;
  int answered = 0;
  std::vector<std::string> refusals;
  for (int r = 0; r < rounds; ++r) {
    wait_until_settled(pid);
    // The peak is measured from here on.
    std::ofstream reset(clear_refs);
    reset << "5";
    reset.close();
    if (!reset) {
      throw std::runtime_error("cannot reset the peak of " + clear_refs);
    }
    const std::size_t before = testing_support::resident_bytes(pid);
    std::string got;
    const Figures f =
        round(process.socket_path(), [&](std::atomic<bool> &measure,
                                         double &seconds) {
          const auto t0 = bench::Clock::now();
          measure = true;
          const Json reply = eval_slow(script);
          seconds = bench::seconds_since(t0);
          measure = false;
          const Json big = reply.value("ok", Json());
          if (big.contains("answered")) {
            got = "answered";
            ++answered;
          } else if (big.contains("refused")) {
            got = "refused in words: " + big["refused"].get<std::string>();
            refusals.push_back(got);
          } else {
            throw std::runtime_error("the page's script failed: " +
                                     reply.dump().substr(0, 300));
          }
        });
    const std::size_t peak = testing_support::peak_resident_bytes(pid);
    const double mib =
        static_cast<double>(peak - std::min(peak, before)) / (1 << 20);
    peaks.push_back(mib);
    others.push_back(f);
    std::printf("  %s round %d: peak growth %.0f MiB; store_get meanwhile: "
                "idle %.3f ms, %d calls, median %.3f ms, worst %.1f ms; the "
                "invoke %.200s after %.2f s\n",
                name, r + 1, mib, f.idle * 1e3, f.calls, f.median * 1e3,
                f.worst * 1e3, got.c_str(), f.long_line);
  }
  std::printf("  %s: peak growth, median of rounds %.0f MiB, worst %.0f MiB; "
              "invokes in all rounds: %d, answered %d, refused in words "
              "%zu\n",
              name, bench::median(peaks),
              *std::max_element(peaks.begin(), peaks.end()), rounds, answered,
              refusals.size());
  print_others(name, others);
#endif
}

} // namespace

int main() {
  // Each figure is kept as it is printed, whatever happens after it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char *rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 3;
  try {
    const char *other_app = std::getenv("QUORRIN_BENCH_APP");
    HeadlessProcess app(other_app ? other_app : QUORRIN_HEADLESS_BIN);
    app.connect();
    const std::string start = R"({"id":1,"cmd":"store_get","args":{"key":")" +
                              std::string(kLongLineBytes, 'k');
    std::string numbers = zeros_list(kLongLineBytes / 2);
    testing_support::FakeHttpServer silent;
    const std::string fetch_numbers =
        R"({"id":1,"cmd":"api_fetch","args":{"url":")" + silent.base_url() +
        R"(/queued","method":"POST","body":[)" + numbers + "]}}";
    // "0,0,...,0" of the store's bound.
    const std::string bound_numbers(numbers, 0, kStoreValueBoundBytes - 1);
    const std::string store_set_bound =
        R"({"id":1,"cmd":"store_set","args":{"key":"bench","value":[)" +
        bound_numbers + "]}}\n";
    const std::string store_set_numbers =
        R"({"id":1,"cmd":"store_set","args":{"key":"bench","value":[)" +
        numbers + "]}}\n";
    const std::string valid = start + "\"}}\n";
    const std::string broken = start + "\x01\"}}\n";
    const std::string app_numbers =
        R"({"id":1,"cmd":"app_get_version","args":{"n":[)" + numbers + "]}}\n";
    // 20 million numbers, parked and reset.
    const std::string parked_numbers =
        R"({"id":1,"cmd":"app_get_version","args":{"n":[)" +
        numbers.substr(0, 40'000'000 - 1) + "]}}";
    std::string().swap(numbers);
    const std::filesystem::path socket = app.socket_path();
    struct Kind {
      const char *name;
      Scenario scenario;
    };
    const Kind kinds[] = {
        {"valid", send_line(socket, valid)},
        {"broken", send_line(socket, broken)},
        {"numbers", send_line(socket, app_numbers)},
        {"store_set numbers", send_line(socket, store_set_numbers)},
        {"dropped queued numbers", drop_queued(socket, silent, fetch_numbers)},
        {"store_set at the bound", send_line(socket, store_set_bound, true)},
        {"a connection reset with a parked line",
         reset_parked(socket, app.pid(), parked_numbers)}};
    std::printf("store_get on one connection while another sends a line of "
                "about %zu bytes (the last row: %zu bytes), %d rounds:\n",
                kLongLineBytes, kStoreValueBoundBytes, rounds);
    for (const auto &kind : kinds) {
      std::vector<double> median_ratio, worst_ratio, long_line;
      for (int r = 0; r < rounds; ++r) {
        const Figures f = round(socket, kind.scenario);
        (void)bench::RawDriver(socket).request(kForget);
        median_ratio.push_back(f.median / f.idle);
        worst_ratio.push_back(f.worst / f.idle);
        long_line.push_back(f.long_line);
        std::printf("  %s round %d: idle %.3f ms, %d calls meanwhile: median "
                    "%.3f ms, worst %.1f ms; long line done after %.2f s\n",
                    kind.name, r + 1, f.idle * 1e3, f.calls, f.median * 1e3,
                    f.worst * 1e3, f.long_line);
      }
      std::printf("  %s line: call / idle call, median of rounds: median %.2f, "
                  "worst %.1f; long line done after %.2f s\n",
                  kind.name, bench::median(median_ratio),
                  bench::median(worst_ratio), bench::median(long_line));
    }
    peak_rows(other_app ? other_app : QUORRIN_HEADLESS_BIN, rounds);
    unfinished_lines_row(other_app ? other_app : QUORRIN_HEADLESS_BIN, rounds);
    page_invoke_row(rounds);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
