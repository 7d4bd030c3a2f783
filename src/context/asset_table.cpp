/*
 * Reads the embedded asset table without changing it. find_asset probes the perfect hash and
 * confirms the hit by comparing the key, and asset_stream slices the record's bytes out of data.
 * brotli_decompress decodes one whole stream through fixed 4096-byte buffers, and
 * embedded_assets_get chains the three, decompressing on every call. The last two functions list
 * the stored streams and merge the CSP hashes.
 */
#include "context/asset_table.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

namespace context {

namespace {

// Owning the decoder through unique_ptr destroys it on every return path of brotli_decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState *state) const {
    BrotliDecoderDestroyInstance(state);
  }
};
using DecoderHandle = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

constexpr std::size_t kChunk = 4096;

} // namespace

const AssetRecord *find_asset(const EmbeddedAssetTable &table,
                              std::string_view key) {
  // Empty arrays would make the bucket and slot modulo divide by zero, so an empty table finds
  // nothing.
  if (table.displacements.empty() || table.slots.empty()) {
    return nullptr;
  }
  const std::uint64_t h = asset_key_hash(key, table.hash_seed);
  const std::uint32_t d =
      table.displacements[asset_bucket(h, table.displacements.size())];
  const std::uint32_t index = table.slots[asset_slot(h, d, table.slots.size())];
  // Every key, stored or not, lands on some slot; the index check and the path comparison turn a
  // stray hit into null.
  if (index == kEmptySlot || index >= table.records.size()) {
    return nullptr;
  }
  const AssetRecord &record = table.records[index];
  return record.path == key ? &record : nullptr;
}

std::string_view asset_stream(const EmbeddedAssetTable &table,
                              const AssetRecord &record) {
  return {reinterpret_cast<const char *>(table.data) + record.offset,
          static_cast<std::size_t>(record.size)};
}

std::optional<std::string> brotli_decompress(std::string_view stream) {
  DecoderHandle decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) {
    return std::nullopt;
  }
  std::string out;
  // The compressed size is only a starting capacity; out grows as needed.
  out.reserve(stream.size());
  std::array<std::uint8_t, kChunk> in_buf{};
  std::array<std::uint8_t, kChunk> out_buf{};
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t *next_in = in_buf.data();
  for (;;) {
    // New input is copied in only after the decoder has taken all of the previous chunk.
    if (avail_in == 0 && consumed < stream.size()) {
      const std::size_t n = std::min(kChunk, stream.size() - consumed);
      std::copy_n(stream.data() + consumed, n,
                  reinterpret_cast<char *>(in_buf.data()));
      consumed += n;
      avail_in = n;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t *next_out = out_buf.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The output buffer is drained after every call, which is why NEEDS_MORE_OUTPUT simply loops.
    out.append(reinterpret_cast<const char *>(out_buf.data()),
               out_buf.size() - avail_out);
    switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      // Bytes after the end of the stream make it a damaged stream.
      if (avail_in != 0 || consumed != stream.size()) {
        return std::nullopt;
      }
      return out;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      if (consumed == stream.size()) {
        return std::nullopt; // the stream ends early
      }
      break;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      break;
    case BROTLI_DECODER_RESULT_ERROR:
    default:
      return std::nullopt;
    }
  }
}

std::optional<std::string> embedded_assets_get(const EmbeddedAssetTable &table,
                                               std::string_view key) {
  const AssetRecord *record = find_asset(table, key);
  if (record == nullptr) {
    return std::nullopt;
  }
  // A bad stream and a missing key both give nothing, so callers cannot tell them apart.
  return brotli_decompress(asset_stream(table, *record));
}

std::vector<AssetEntry> embedded_assets_iter(const EmbeddedAssetTable &table) {
  std::vector<AssetEntry> entries;
  entries.reserve(table.records.size());
  for (const AssetRecord &record : table.records) {
    // The entries are views into the table, and the streams stay compressed.
    entries.push_back({record.path, asset_stream(table, record)});
  }
  return entries;
}

std::vector<CspScriptHash>
embedded_assets_csp_hashes(const EmbeddedAssetTable &table,
                           std::string_view page) {
  std::vector<CspScriptHash> hashes(table.global_script_hashes.begin(),
                                    table.global_script_hashes.end());
  // Binary search needs page_script_hashes sorted by page. Only an exact match adds hashes, so an
  // unknown page gets the globals alone.
  auto it = std::lower_bound(table.page_script_hashes.begin(),
                             table.page_script_hashes.end(), page,
                             [](const PageScriptHashes &p,
                                std::string_view key) { return p.page < key; });
  if (it != table.page_script_hashes.end() && it->page == page) {
    hashes.insert(hashes.end(), it->hashes.begin(), it->hashes.end());
  }
  return hashes;
}

} // namespace context
