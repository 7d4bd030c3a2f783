// Building an embedded asset table from files: used by the build-time
// embedder (tools/asset_embedder.cpp), by tests and by benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"
#include "util/result.hpp"

namespace context {

// One file of the web UI: its key ("/" and the path below the folder) and its
// contents.
struct SourceFile {
  std::string path;
  std::string content;
};

// A built table with everything it refers to. Move-only: the table view
// points into the bundle's own storage.
struct AssetBundle {
  std::vector<std::string> paths;   // the keys, in table order
  std::vector<AssetRecord> records; // path views into `paths`
  std::string data;                 // the distinct streams, back to back
  std::size_t distinct_streams = 0;
  std::uint64_t hash_seed = 0;
  std::vector<std::uint32_t> displacements;
  std::vector<std::uint32_t> slots;
  std::vector<std::string> script_hash_texts;
  std::vector<CspScriptHash> script_hashes; // views into script_hash_texts

  AssetBundle() = default;
  AssetBundle(AssetBundle &&) = default;
  AssetBundle &operator=(AssetBundle &&) = default;
  AssetBundle(const AssetBundle &) = delete;
  AssetBundle &operator=(const AssetBundle &) = delete;

  EmbeddedAssetTable view() const;
};

struct BundleOptions {
  int quality = 11; // Brotli quality, 0 to 11
};

// Reads every regular file below the folder, keyed by "/" and its relative
// path. Refuses a folder without "/index.html" and a file or folder name that
// is not UTF-8.
util::Result<std::vector<SourceFile>>
read_web_ui_folder(const std::filesystem::path &dir);

// Compresses each file, stores byte-identical files once, hashes every ".js"
// file for the content-security policy and builds the perfect hash. Keys
// must begin with "/" and be unique.
util::Result<AssetBundle> build_asset_bundle(std::vector<SourceFile> files,
                                             const BundleOptions &options = {});

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string csp_script_hash(std::string_view content);

} // namespace context
