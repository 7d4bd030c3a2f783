// Listing a long conversation and many sessions, in process on a real
// database file.
#include <benchmark/benchmark.h>

#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"

namespace {

// Builds a fresh home and database file and fills it before any timing starts; if either the open
// or the filling fails, the process aborts rather than timing an empty or partial database.
struct Fixture {
  testing_support::TempHome home;
  testing_support::TestApp app{1};
  std::shared_ptr<ombrel::DbPool> pool;

  Fixture(int sessions, int messages_in_first) {
    auto opened = ombrel::init_db(app.paths());
    if (!opened) {
      std::abort();
    }
    pool = *opened;
    // All inserts run in one transaction: the first failed insert returns its status, which makes
    // `status` false.
    auto status =
        pool->transaction_void([&](ombrel::Connection &c) -> util::Status {
          for (int s = 0; s < sessions; ++s) {
            ombrel::SessionRecord record;
            record.id = "session-" + std::to_string(s);
            record.title = "Session " + std::to_string(s);
            record.status = "completed";
            record.cwd = "/home/user/work";
            // Timestamps differ per index, e.g. session 5 gets created_at 1'700'000'000'005 and
            // updated_at 1'700'000'001'005.
            record.created_at = 1'700'000'000'000 + s;
            record.updated_at = record.created_at + 1'000;
            if (auto r = ombrel::insert_session(c, record); !r) {
              return r;
            }
          }
          for (int m = 0; m < messages_in_first; ++m) {
            ombrel::MessageRecord record;
            record.id = "message-" + std::to_string(m);
            // Every message goes to session-0, so only the first session has a conversation.
            record.session_id = "session-0";
            record.type = m % 2 == 0 ? "user" : "assistant";
            record.content =
                "A message of moderate length, about a hundred bytes "
                "long, as people write them: " +
                std::to_string(m);
            if (m % 2 == 0) {
              // Only even (user) messages carry metadata; odd ones leave it unset.
              record.metadata = R"({"skillIds":[]})";
            }
            record.created_at = 1'700'000'000'000 + m;
            record.sequence = m + 1;
            if (auto r = ombrel::insert_message(c, record); !r) {
              return r;
            }
          }
          return {};
        });
    if (!status) {
      std::abort();
    }
  }
};

void BM_ListMessages10k(benchmark::State &state) {
  Fixture f(1, 10'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = ombrel::cowork_list_messages("session-0", f.pool);
    // A failed call or a reply smaller than 10'000 ends the run as an error instead of timing it.
    if (!r || r->size() < 10'000) {
      state.SkipWithError("listing failed");
      break;
    }
    bytes = r->size();
    benchmark::DoNotOptimize(bytes);
  }
  // Reports the size from the last iteration.
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListMessages10k)->Unit(benchmark::kMillisecond);

void BM_ListSessions1k(benchmark::State &state) {
  Fixture f(1'000, 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = ombrel::cowork_list_sessions(std::nullopt, f.pool);
    // With std::nullopt, the reply must list all 1'000 sessions for the run to count.
    if (!r || r->at("sessions").size() != 1'000) {
      state.SkipWithError("listing failed");
      break;
    }
    // Serializing happens inside the timed loop, so each iteration's time includes dump_json.
    bytes = util::dump_json(*r).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListSessions1k)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
