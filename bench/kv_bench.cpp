// kv_set / kv_get throughput on a database file in SQLite's default journal
// mode. scripts/bench.sh runs the same statements through the sqlite3 shell
// for comparison.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "ombrel/db.hpp"
#include "support/test_app.hpp"

namespace {

struct Db {
  testing_support::TempHome home;
  std::shared_ptr<ombrel::DbPool> pool;
  Db() {
    const char *dir = std::getenv("BENCH_DIR");
    if (dir && *dir) {
      setenv("XDG_DATA_HOME", dir, 1);
    }
    pool = *ombrel::init_db(shell::PathResolver("io.quorrin.bench"));
  }
};

void BM_KvSet(benchmark::State &state) {
  Db db;
  int64_t i = 0;
  for (auto _ : state) {
    auto r = ombrel::kv_set(*db.pool, "key-" + std::to_string(i++ % 1000),
                            R"({"value":42})");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KvSet)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KvGet(benchmark::State &state) {
  Db db;
  for (int i = 0; i < 1000; ++i) {
    (void)ombrel::kv_set(*db.pool, "key-" + std::to_string(i),
                         R"({"value":42})");
  }
  int64_t i = 0;
  for (auto _ : state) {
    auto r = ombrel::kv_get(*db.pool, "key-" + std::to_string(i++ % 1000));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KvGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
