// The embedded asset table: lookup plus decode beside raw Brotli decoding of
// the same streams, lookups alone, and what start-up costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <brotli/decode.h>

#include "context/asset_bundle.hpp"
#include "context/asset_table.hpp"
#include "context/context.hpp"

namespace {

using context::AssetBundle;
using context::SourceFile;

// Script-like text: words of a small vocabulary, so that it compresses
// roughly as built scripts do.
std::string script_text(std::mt19937 &rng, std::size_t size) {
  static const char *const kWords[] = {
      "function",  "return",    "const",   "let",      "this",
      "props",     "state",     "=>",      "if",       "else",
      "null",      "undefined", "(",       ")",        "{",
      "}",         ";",         "window",  "document", "createElement",
      "useEffect", "dispatch",  "payload", "message",  "chatId",
      "length",    "0",         "1",       "true",     "false"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  // The last word can run past size by at most its own length plus a separator: "createElement" is
  // 13 bytes, so the string stays below size + 14 and this reserve means it is never reallocated.
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[pick(rng)];
    // About one separator in eleven is a newline, so the text has lines, not just one long run of
    // words.
    out += (rng() % 11 == 0) ? '\n' : ' ';
  }
  return out;
}

// Image-like bytes: a header and poorly compressible data.
std::string image_bytes(std::mt19937 &rng, std::size_t size) {
  // The eight header bytes count toward size, so a request smaller than eight still returns the
  // whole header.
  std::string out = "\x89PNG\r\n\x1a\n";
  while (out.size() < size) {
    // The offset (position % 7) * 16 steps through 0..96 and repeats every seven bytes. At
    // position 10, for example, 10 % 7 = 3, so the byte lies in 48..111.
    const auto v = static_cast<char>(rng() % 64 + (out.size() % 7) * 16);
    out.push_back(v);
  }
  return out;
}

// About 800 files and 6 MB, a tenth of them copies of others.
std::vector<SourceFile> synthetic_files() {
  // A fixed seed makes every run build byte-identical files, so figures from different runs
  // compare.
  std::mt19937 rng(7);
  std::vector<SourceFile> files;
  // index.html sits at index 0, so the chunks fill indices 1..120 and the images fill 121..720.
  files.push_back({"/index.html", "<!doctype html>" + script_text(rng, 4000)});
  for (int i = 0; i < 120; ++i) {
    files.push_back({"/chunk." + std::to_string(i) + ".js",
                     script_text(rng, 2000 + rng() % 60000)});
  }
  for (int i = 0; i < 600; ++i) {
    files.push_back({"/img-apple-64/" + std::to_string(0x1f300 + i) + ".png",
                     image_bytes(rng, 1000 + rng() % 7000)});
  }
  for (int i = 0; i < 80; ++i) {
    // Source indices are 1 + 7i for i in 0..79, that is 1..554. Up to i = 17 (index 120) they are
    // chunks, and from i = 18 (index 127) on they are images. The total comes to 1 + 120 + 600 +
    // 80 = 801 files.
    SourceFile copy = files[1 + static_cast<std::size_t>(i) * 7];
    copy.path += ".copy";
    files.push_back(std::move(copy));
  }
  return files;
}

const AssetBundle &bundle() {
  // The bundle is built on the first call only. Every benchmark and main share it, and a failed
  // build aborts the process.
  static const AssetBundle b = [] {
    auto built = context::build_asset_bundle(synthetic_files());
    if (!built) {
      std::fprintf(stderr, "bundle: %s\n", built.error().c_str());
      std::abort();
    }
    return std::move(built).value();
  }();
  return b;
}

std::size_t raw_bytes(const context::EmbeddedAssetTable &table) {
  std::size_t total = 0;
  for (const auto &e : context::embedded_assets_iter(table)) {
    total += context::brotli_decompress(e.bytes)->size();
  }
  return total;
}

void BM_TableGetAllFiles(benchmark::State &state) {
  const auto table = bundle().view();
  // Decoded sizes are summed outside the timed loop, so the loop times lookups and decodes alone.
  // The sum feeds the bytes-per-second figure.
  const std::size_t bytes = raw_bytes(table);
  for (auto _ : state) {
    for (const auto &record : table.records) {
      auto content = context::embedded_assets_get(table, record.path);
      benchmark::DoNotOptimize(content);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * table.records.size()));
}
BENCHMARK(BM_TableGetAllFiles)->Unit(benchmark::kMillisecond);

// The same streams through the one-shot decoder into buffers of the right
// size: the floor that lookup and streaming decode are measured against.
void BM_RawBrotliDecodeAllFiles(benchmark::State &state) {
  const auto table = bundle().view();
  struct Item {
    std::string_view stream;
    std::size_t size;
  };
  std::vector<Item> items;
  std::size_t bytes = 0;
  for (const auto &e : context::embedded_assets_iter(table)) {
    // Each stream is decoded once here to learn its exact output size, so the timed loop never has
    // to guess a buffer size.
    const std::size_t n = context::brotli_decompress(e.bytes)->size();
    items.push_back({e.bytes, n});
    bytes += n;
  }
  std::string out;
  for (auto _ : state) {
    for (const Item &item : items) {
      // out is reused across items, so it reallocates only when an item is larger than every
      // earlier one.
      out.resize(item.size);
      // On entry size is the room the buffer has; the decoder overwrites it with the bytes it
      // actually wrote.
      std::size_t size = out.size();
      BrotliDecoderDecompress(
          item.stream.size(),
          reinterpret_cast<const uint8_t *>(item.stream.data()), &size,
          reinterpret_cast<uint8_t *>(out.data()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * items.size()));
}
BENCHMARK(BM_RawBrotliDecodeAllFiles)->Unit(benchmark::kMillisecond);

void BM_LookupHit(benchmark::State &state) {
  const auto table = bundle().view();
  std::size_t i = 0;
  for (auto _ : state) {
    // Records are visited in table order, wrapping by modulo, so every record is looked up in
    // turn.
    const auto *r = context::find_asset(
        table, table.records[i++ % table.records.size()].path);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupHit);

void BM_LookupMiss(benchmark::State &state) {
  const auto table = bundle().view();
  std::vector<std::string> misses;
  for (const auto &r : table.records) {
    // Each probe is a record's path with "x" appended, built before timing so the loop does no
    // string work.
    misses.push_back(std::string(r.path) + "x");
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto *r = context::find_asset(table, misses[i++ % misses.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupMiss);

// Start-up: the generated table is constant data; taking it decompresses
// nothing, whatever the size of the bundle.
void BM_StartupGeneratedTable(benchmark::State &state) {
  for (auto _ : state) {
    // The table is taken afresh on each iteration, so the figure is the cost of obtaining it, not
    // of using it.
    const context::EmbeddedAssetTable table = context::bundled_asset_table();
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_StartupGeneratedTable);

// Building the whole context (permission tables included) around a small
// and a large table costs the same: the table is only moved into its box.
void BM_BuildGeneratedContext(benchmark::State &state) {
  static const AssetBundle small = [] {
    return std::move(context::build_asset_bundle({{"/index.html", "<p>x</p>"}}))
        .value();
  }();
  // Arg 0 selects the one-file bundle and Arg 1 the synthetic one, so the two results differ only
  // in table size.
  const auto table = state.range(0) == 0 ? small.view() : bundle().view();
  for (auto _ : state) {
    context::Context ctx = context::build_generated_context(table);
    benchmark::DoNotOptimize(ctx);
  }
  // The label carries the record count so the two rows can be told apart in the output.
  state.SetLabel(std::to_string(table.records.size()) + " files");
}
BENCHMARK(BM_BuildGeneratedContext)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

void BM_CreateContextOnThread(benchmark::State &state) {
  for (auto _ : state) {
    context::Context ctx =
        context::create_context_on_thread(context::bundled_asset_table());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_CreateContextOnThread)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  // The generated table answers every one of its files.
  const auto &generated = context::bundled_asset_table();
  // Every record of the generated table must decode before any timing starts; the first one that
  // fails ends main with status 1.
  for (const auto &record : generated.records) {
    if (!context::embedded_assets_get(generated, record.path)) {
      std::fprintf(stderr, "generated table: %.*s does not decode\n",
                   static_cast<int>(record.path.size()), record.path.data());
      return 1;
    }
  }
  // Calling bundle() here builds the synthetic bundle up front, so no benchmark pays for that
  // build inside its timing.
  const AssetBundle &b = bundle();
  std::printf("synthetic bundle: %zu files, %zu distinct streams, %zu "
              "compressed bytes, %zu raw bytes; generated table: %zu files\n",
              b.records.size(), b.distinct_streams, b.data.size(),
              raw_bytes(b.view()), generated.records.size());
  // Benchmark arguments are parsed only after the checks, so a failed check exits before any
  // benchmark is set up.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
