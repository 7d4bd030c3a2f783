/*
 * Packs a web UI folder into one Brotli-compressed blob with a perfect-hash lookup over its asset
 * paths. read_web_ui_folder collects the files as "/"-rooted keys with their bytes.
 * build_asset_bundle sorts and validates the keys, compresses each distinct content once into
 * data, records an offset and length per path, and collects CSP hashes of the .js files. It then
 * retries place_keys under successive seeds until every key has a slot of its own. view exposes
 * the result as an EmbeddedAssetTable whose data pointer points into the bundle's own buffer.
 */
#include "context/asset_bundle.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_map>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/text.hpp"

namespace context {

namespace {

bool ends_with_any(std::string_view path,
                   std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes) {
    if (path.ends_with(s)) {
      return true;
    }
  }
  return false;
}

// Picks the Brotli encoder hint from the file extension. Unknown extensions get the generic mode,
// which only affects compression ratio, not correctness.
BrotliEncoderMode mode_for(std::string_view path) {
  if (ends_with_any(path, {".woff", ".woff2", ".ttf", ".otf"})) {
    return BROTLI_MODE_FONT;
  }
  if (ends_with_any(path, {".html", ".js", ".css", ".json", ".map", ".svg",
                           ".txt", ".xml", ".webmanifest"})) {
    return BROTLI_MODE_TEXT;
  }
  return BROTLI_MODE_GENERIC;
}

util::Result<std::string> compress(std::string_view content, int quality,
                                   BrotliEncoderMode mode) {
  // Sizes the output to the encoder's worst-case bound, so one call always has room. The buffer is
  // trimmed to the real size afterwards.
  std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
  std::size_t size = out.size();
  // An empty bound means the input was too large for the encoder to bound, so it is treated like a
  // failed compression.
  if (out.empty() || !BrotliEncoderCompress(
                         quality, BROTLI_DEFAULT_WINDOW, mode, content.size(),
                         reinterpret_cast<const uint8_t *>(content.data()),
                         &size, reinterpret_cast<uint8_t *>(out.data()))) {
    return util::err("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Turns the attempt counter into a well-spread 64-bit seed. Attempts 0, 1, 2… thus try unrelated
// hash functions rather than near-identical ones.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Hash and displace: keys are grouped into buckets by one half of their hash;
// the largest buckets are placed first, each with the first displacement that
// sends all of its keys to free slots.
bool place_keys(AssetBundle &bundle, std::uint64_t seed) {
  const std::size_t n = bundle.records.size();
  // About four keys per bucket and 25% spare slots. For n = 10: 3 buckets, 13 slots. The max with
  // 1 keeps both nonzero when n is 0.
  const std::size_t bucket_count = std::max<std::size_t>(1, n / 4 + 1);
  const std::size_t slot_count = std::max<std::size_t>(1, n + n / 4 + 1);
  std::vector<std::uint64_t> hashes(n);
  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = asset_key_hash(bundle.records[i].path, seed);
    buckets[asset_bucket(hashes[i], bucket_count)].push_back(
        static_cast<std::uint32_t>(i));
  }
  std::vector<std::uint32_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) {
    order[b] = static_cast<std::uint32_t>(b);
  }
  // Largest buckets go first, while the table is emptiest. The stable sort keeps equal-sized
  // buckets in index order, so the same input always yields the same layout.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) {
    return buckets[a].size() > buckets[b].size();
  });
  std::vector<std::uint32_t> displacements(bucket_count, 0);
  std::vector<std::uint32_t> slots(slot_count, kEmptySlot);
  std::vector<std::size_t> trial;
  constexpr std::uint32_t kMaxDisplacement = 1u << 20;
  for (std::uint32_t b : order) {
    const auto &keys = buckets[b];
    if (keys.empty()) {
      // The sort puts every empty bucket last, so the first empty one ends the loop; those buckets
      // keep displacement 0.
      break; // sorted by size: the rest are empty too
    }
    bool placed = false;
    // Tries displacements in order until one sends each key of the bucket to a free slot. A bucket
    // that fails all 2^20 rejects the whole seed.
    for (std::uint32_t d = 0; d < kMaxDisplacement && !placed; ++d) {
      trial.clear();
      bool fits = true;
      for (std::uint32_t k : keys) {
        const std::size_t s = asset_slot(hashes[k], d, slot_count);
        // The trial check catches two keys of the same bucket landing on one slot, which the
        // filled-slot check alone would miss.
        if (slots[s] != kEmptySlot ||
            std::find(trial.begin(), trial.end(), s) != trial.end()) {
          fits = false;
          break;
        }
        trial.push_back(s);
      }
      if (fits) {
        for (std::size_t j = 0; j < keys.size(); ++j) {
          slots[trial[j]] = keys[j];
        }
        displacements[b] = d;
        placed = true;
      }
    }
    if (!placed) {
      return false;
    }
  }
  // The bundle is written only when all buckets fit, so a failed seed leaves it untouched for the
  // next attempt.
  bundle.hash_seed = seed;
  bundle.displacements = std::move(displacements);
  bundle.slots = std::move(slots);
  return true;
}

} // namespace

EmbeddedAssetTable AssetBundle::view() const {
  EmbeddedAssetTable table;
  table.records = records;
  // Points into this bundle's data buffer. The table must not outlive the bundle, and data must
  // not change while the table is in use.
  table.data = reinterpret_cast<const unsigned char *>(data.data());
  table.hash_seed = hash_seed;
  table.displacements = displacements;
  table.slots = slots;
  table.global_script_hashes = script_hashes;
  return table;
}

// Produces a CSP source expression from the SHA-256 of the raw content. Returns an empty string if
// the digest fails.
std::string csp_script_hash(std::string_view content) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(content.data(), content.size(), digest.data(), &digest_size,
                 EVP_sha256(), nullptr) != 1) {
    return {};
  }
  // Base64 needs 4 characters per 3 input bytes, rounded up, plus the terminator EVP_EncodeBlock
  // writes. A 32-byte SHA-256 digest yields 44 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> b64{};
  const int n =
      EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest_size));
  return "'sha256-" +
         std::string(reinterpret_cast<const char *>(b64.data()),
                     static_cast<std::size_t>(n)) +
         "'";
}

util::Result<std::vector<SourceFile>>
read_web_ui_folder(const std::filesystem::path &dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return util::err(fmt::format("the web UI folder {} does not exist",
                                 util::utf8_lossy(dir.native())));
  }
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) {
    return util::err(fmt::format("cannot read {}: {}",
                                 util::utf8_lossy(dir.native()), ec.message()));
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      return util::err(fmt::format(
          "cannot read {}: {}", util::utf8_lossy(dir.native()), ec.message()));
    }
    const fs::path relative = it->path().lexically_relative(dir);
    const std::string &name = relative.native();
    // This check runs before directories are skipped, so a directory with a non-UTF-8 name also
    // fails the read.
    if (!util::is_valid_utf8(name)) {
      return util::err(
          fmt::format("file name is not UTF-8: {}", util::utf8_lossy(name)));
    }
    // Skips directories and anything that is not a regular file, such as sockets or broken links,
    // without reading them.
    if (it->is_directory(ec) || !it->is_regular_file(ec)) {
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
    if (in.bad() || !in.is_open()) {
      return util::err(fmt::format("cannot read {}", name));
    }
    // Keys are "/" plus the relative path with "/" separators on every platform. For example,
    // css/app.css becomes "/css/app.css".
    files.push_back({"/" + relative.generic_string(), std::move(content)});
  }
  const bool has_index =
      std::any_of(files.begin(), files.end(),
                  [](const SourceFile &f) { return f.path == "/index.html"; });
  if (!has_index) {
    return util::err(fmt::format("the web UI folder {} has no /index.html",
                                 util::utf8_lossy(dir.native())));
  }
  return files;
}

util::Result<AssetBundle> build_asset_bundle(std::vector<SourceFile> files,
                                             const BundleOptions &options) {
  // Sorting fixes the order of streams and records, and places duplicate keys next to each other
  // for the check below.
  std::sort(
      files.begin(), files.end(),
      [](const SourceFile &a, const SourceFile &b) { return a.path < b.path; });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].path.starts_with('/')) {
      return util::err(fmt::format("asset key does not begin with /: {}",
                                   util::utf8_lossy(files[i].path)));
    }
    if (i > 0 && files[i].path == files[i - 1].path) {
      return util::err(fmt::format("duplicate asset key: {}",
                                   util::utf8_lossy(files[i].path)));
    }
  }
  // kEmptySlot marks a free slot, so every record index must stay below it.
  if (files.size() >= kEmptySlot) {
    return util::err("too many assets");
  }

  AssetBundle bundle;
  // Reserving keeps paths from reallocating while records are filled from paths.back().
  bundle.paths.reserve(files.size());
  bundle.records.reserve(files.size());
  // Identical contents share the stream of their first file.
  std::unordered_map<std::string_view, std::pair<std::uint64_t, std::uint64_t>>
      streams;
  for (const SourceFile &file : files) {
    bundle.paths.push_back(file.path);
    auto found = streams.find(file.content);
    if (found == streams.end()) {
      auto stream =
          compress(file.content, options.quality, mode_for(file.path));
      if (!stream) {
        return util::err(fmt::format("{}: {}", file.path, stream.error()));
      }
      const std::pair<std::uint64_t, std::uint64_t> where{bundle.data.size(),
                                                          stream->size()};
      bundle.data += *stream;
      found = streams.emplace(file.content, where).first;
    }
    bundle.records.push_back(
        {bundle.paths.back(), found->second.first, found->second.second});
    // The hash covers the uncompressed script, which is what the web view checks against the
    // policy.
    if (file.path.ends_with(".js")) {
      bundle.script_hash_texts.push_back(csp_script_hash(file.content));
    }
  }
  bundle.distinct_streams = streams.size();
  for (const std::string &text : bundle.script_hash_texts) {
    bundle.script_hashes.push_back({CspHashKind::Script, text});
  }

  // Tries the seeds from attempts 0 through 64, giving 65 tries in all, and fails after the last
  // one is rejected.
  for (std::uint64_t attempt = 0;; ++attempt) {
    if (place_keys(bundle, splitmix64(attempt))) {
      break;
    }
    if (attempt == 64) {
      return util::err("no perfect hash found for the asset keys");
    }
  }
  return bundle;
}

} // namespace context
