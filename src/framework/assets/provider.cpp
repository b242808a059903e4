/*
 * Serves packed front-end files by decoding them on demand. The constructor copies the table's
 * entries into a sorted list for binary search, but the paths and bytes stay in the table's own
 * storage, which must outlive the object. Single lookups and full walks hand an entry's data to
 * the same chunked Brotli decoder; an entry that fails there is logged and treated as absent.
 */
#include "framework/assets/provider.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "core/log.h"

namespace melvra::fw::assets {

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::framework::assets";
constexpr std::size_t kChunk = 4096;

bool by_path(const Entry& a, const Entry& b) { return a.path < b.path; }

}  // namespace

// The inner loop drains output until the decoder wants input or stops; the outer loop then
// advances `consumed` and offers the next piece. A 10000-byte stream goes in as 4096, 4096 and
// 1808 bytes. An empty stream counts as truncated.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> stream) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  Bytes out;
  // Most files grow when decoded: start from the compressed length.
  out.reserve(stream.size());
  std::array<std::uint8_t, kChunk> buffer{};
  std::size_t consumed = 0;
  for (;;) {
    // At most one chunk of input is offered at a time.
    const std::size_t offered = std::min(kChunk, stream.size() - consumed);
    std::size_t available_in = offered;
    const std::uint8_t* next_in = stream.data() + consumed;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::size_t available_out = buffer.size();
      std::uint8_t* next_out = buffer.data();
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                             nullptr);
      out.insert(out.end(), buffer.data(), next_out);
    }
    consumed += offered - available_in;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // One stream per file: anything after its end is damage.
        if (consumed != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stream.size()) return std::nullopt;  // truncated
        break;
      default:
        return std::nullopt;
    }
  }
}

EmbeddedAssets::EmbeddedAssets(Table table)
    : table_(table), entries_(table.entries.begin(), table.entries.end()) {
  // Stable, so that if a path occurs twice, the entry that came first in the table is the one
  // lower_bound finds.
  std::stable_sort(entries_.begin(), entries_.end(), by_path);
}

const Entry* EmbeddedAssets::find(std::string_view path) const {
  std::string key;
  if (!path.starts_with('/')) {
    key.reserve(path.size() + 1);
    key.push_back('/');
    key.append(path);
    path = key;
  }
  // by_path compares paths alone, so the probe needs no data. lower_bound may land on the next
  // greater path, hence the equality check.
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), Entry{path, {}}, by_path);
  if (found == entries_.end() || found->path != path) return nullptr;
  return &*found;
}

std::optional<Bytes> EmbeddedAssets::get(std::string_view path) const {
  const Entry* entry = find(path);
  if (!entry) return std::nullopt;
  auto bytes = brotli_decompress(entry->data);
  if (!bytes) {
    MELVRA_ERROR(kLogTarget, log::tag::io, "asset {} does not decode; served as missing", entry->path);
  }
  return bytes;
}

void EmbeddedAssets::iterate(const std::function<void(std::string_view path, Bytes bytes)>& visit) const {
  for (const auto& entry : entries_) {
    auto bytes = brotli_decompress(entry.data);
    if (!bytes) {
      MELVRA_ERROR(kLogTarget, log::tag::io, "asset {} does not decode; skipped", entry.path);
      continue;
    }
    visit(entry.path, std::move(*bytes));
  }
}

std::vector<CspHash> EmbeddedAssets::script_hashes(std::string_view page) const {
  std::vector<CspHash> hashes(table_.global_hashes.begin(), table_.global_hashes.end());
  for (const auto& own : table_.page_hashes) {
    // The page name must match exactly: unlike in find(), no leading "/" is added. A hash present
    // in both lists is returned twice.
    if (own.page == page) hashes.insert(hashes.end(), own.hashes.begin(), own.hashes.end());
  }
  return hashes;
}

}  // namespace melvra::fw::assets
