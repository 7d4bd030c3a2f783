// Invoke-to-reply times: in process through the headless shell, and over
// the driver socket of a running quorrin-headless.
#include <benchmark/benchmark.h>

#include <future>
#include <vector>

#include "support/headless_fixture.hpp"
#include "support/headless_process.hpp"

namespace {

using util::Json;

// An inline command through the dispatcher on the calling thread: origin
// check, lookup, extraction, handler and reply.
void BM_InlineDispatchOnCallingThread(benchmark::State &state) {
  shell::headless::HeadlessApp app({"io.quorrin.bench", 1});
  shell::Builder builder;
  builder.invoke_handler = quorrin::invoke_dispatcher;
  app.configure(builder);
  for (auto _ : state) {
    auto responder = std::make_shared<testing_support::CaptureResponder>();
    auto answer = responder->answer();
    shell::Invoke invoke;
    invoke.command = "ombrel_engine_install";
    invoke.page_url = "quorrin://localhost";
    invoke.responder = responder;
    app.handle_invoke(std::move(invoke));
    benchmark::DoNotOptimize(answer.get());
  }
}
BENCHMARK(BM_InlineDispatchOnCallingThread);

// The same command as a web view's invoke: handed to the main thread, run
// there and answered back to the caller's thread.
void BM_InlineInvokeThroughMainThread(benchmark::State &state) {
  testing_support::RunningApp running(4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        running.call("ombrel_engine_install", Json::object()));
  }
}
BENCHMARK(BM_InlineInvokeThroughMainThread)->UseRealTime();

// store_get over the driver socket, one request at a time.
void BM_DriverStoreGetRoundTrip(benchmark::State &state) {
  testing_support::HeadlessProcess process(QUORRIN_HEADLESS_BIN);
  auto client = process.connect();
  (void)client->invoke("store_set", {{"key", "k"}, {"value", {{"a", 1}}}});
  for (auto _ : state) {
    auto reply = client->invoke("store_get", {{"key", "k"}});
    if (!reply.contains("ok")) {
      state.SkipWithError("store_get failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriverStoreGetRoundTrip)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// store_get over the driver socket with 64 requests in flight.
void BM_DriverStoreGetPipelined(benchmark::State &state) {
  constexpr int kInFlight = 64;
  testing_support::HeadlessProcess process(QUORRIN_HEADLESS_BIN);
  auto client = process.connect();
  (void)client->invoke("store_set", {{"key", "k"}, {"value", {{"a", 1}}}});
  for (auto _ : state) {
    std::vector<int64_t> ids;
    ids.reserve(kInFlight);
    for (int i = 0; i < kInFlight; ++i) {
      ids.push_back(
          client->send({{"cmd", "store_get"}, {"args", {{"key", "k"}}}}));
    }
    for (auto id : ids) {
      benchmark::DoNotOptimize(client->wait_reply(id));
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_DriverStoreGetPipelined)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
