// The record of a packed front end: every file as one Brotli stream under its
// path, and the hashes of its scripts. The asset packer writes one as constant
// data; nothing in it changes while the program runs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace melvra::fw::assets {

struct Entry {
  // The file's path inside the packed folder, with a leading "/" and forward
  // slashes: "/index.html", "/assets/main.js".
  std::string_view path;
  // The file compressed as one Brotli stream.
  std::span<const std::uint8_t> data;
};

enum class HashKind : std::uint8_t { script, style };

// A content-security-policy source hash: "'sha256-" + base64 of the SHA-256
// of the uncompressed file + "'".
struct CspHash {
  std::string_view value;
  HashKind kind = HashKind::script;
};

// Hashes that only one page needs, besides the global ones.
struct PageHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

struct Table {
  // Sorted by path, as the packer writes them.
  std::span<const Entry> entries;
  // One script hash per script of the table, in path order.
  std::span<const CspHash> global_hashes;
  std::span<const PageHashes> page_hashes;
};

}  // namespace melvra::fw::assets
