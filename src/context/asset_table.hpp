// The table of embedded web-UI files: every file of the web UI as one Brotli
// stream, found by a perfect-hash probe and one comparison of the key.
//
// The table only refers to data that lives elsewhere: the table generated at
// build time points into the program's read-only data, a table built by
// AssetBundle (tests, benchmarks) into the bundle. Nothing is decompressed
// until a file is asked for, and nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace context {

// One file: its key and where its stream lies in the table's data.
struct AssetRecord {
  std::string_view path; // "/index.html"; compared byte for byte
  std::uint64_t offset;  // of the Brotli stream in EmbeddedAssetTable::data
  std::uint64_t size;    // of the Brotli stream
};

enum class CspHashKind { Script, Style };

// "'sha256-<44 characters of Base64>'".
struct CspScriptHash {
  CspHashKind kind;
  std::string_view value;

  friend bool operator==(const CspScriptHash &,
                         const CspScriptHash &) = default;
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const CspScriptHash> hashes;
};

struct EmbeddedAssetTable {
  // Every file, in table order (sorted by path).
  std::span<const AssetRecord> records;
  // The distinct streams, back to back.
  const unsigned char *data = nullptr;
  // The perfect hash: a key's hash picks a bucket, the bucket's displacement
  // picks a slot, the slot names a record (kEmptySlot: none).
  std::uint64_t hash_seed = 0;
  std::span<const std::uint32_t> displacements;
  std::span<const std::uint32_t> slots;
  // One hash for each ".js" file, in table order.
  std::span<const CspScriptHash> global_script_hashes;
  // Sorted by page; empty in the generated table.
  std::span<const PageScriptHashes> page_script_hashes;
};

inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

// The hash of a key under a seed (64-bit FNV-1a with the seed in its basis,
// then the 64-bit finaliser of MurmurHash3).
constexpr std::uint64_t asset_key_hash(std::string_view key,
                                       std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

constexpr std::size_t asset_bucket(std::uint64_t hash, std::size_t buckets) {
  return static_cast<std::size_t>((hash >> 32) % buckets);
}

constexpr std::size_t asset_slot(std::uint64_t hash, std::uint32_t displacement,
                                 std::size_t slots) {
  std::uint64_t h =
      hash ^ (static_cast<std::uint64_t>(displacement) * 0x9e3779b97f4a7c15ull);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h % slots);
}

// The record stored under the key, or null.
const AssetRecord *find_asset(const EmbeddedAssetTable &table,
                              std::string_view key);

// The stored (compressed) bytes of a record.
std::string_view asset_stream(const EmbeddedAssetTable &table,
                              const AssetRecord &record);

// Decompresses one whole Brotli stream; nothing when the stream is damaged,
// ends early or is followed by further bytes.
std::optional<std::string> brotli_decompress(std::string_view stream);

// The file stored under the key, decompressed; nothing when the key is not in
// the table or its stream does not decode.
std::optional<std::string> embedded_assets_get(const EmbeddedAssetTable &table,
                                               std::string_view key);

struct AssetEntry {
  std::string_view path;
  std::string_view bytes; // the stored Brotli stream
};

// Every entry, in table order.
std::vector<AssetEntry> embedded_assets_iter(const EmbeddedAssetTable &table);

// The global script hashes followed by the page's own.
std::vector<CspScriptHash>
embedded_assets_csp_hashes(const EmbeddedAssetTable &table,
                           std::string_view page);

// The table generated from assets/ at build time (library quorrin_assets).
const EmbeddedAssetTable &bundled_asset_table();

} // namespace context
