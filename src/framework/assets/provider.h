// The framework's asset interface and its implementation over a packed table.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "framework/api/types.h"
#include "framework/assets/table.h"

namespace melvra::fw::assets {

class Assets {
 public:
  virtual ~Assets() = default;
  // Called once while the app is built.
  virtual void setup() = 0;
  // The file's bytes. `path` may be written with or without its leading "/".
  virtual std::optional<Bytes> get(std::string_view path) const = 0;
  // Every file with its bytes, in path order.
  virtual void iterate(const std::function<void(std::string_view path, Bytes bytes)>& visit) const = 0;
  // The hashes a page's content-security policy would allow: the global ones
  // first, then the page's own.
  virtual std::vector<CspHash> script_hashes(std::string_view page) const = 0;
};

// Serves a packed table. Files stay compressed in the executable and are
// decoded again on every request: nothing is cached.
class EmbeddedAssets final : public Assets {
 public:
  explicit EmbeddedAssets(Table table);

  void setup() override {}
  std::optional<Bytes> get(std::string_view path) const override;
  void iterate(const std::function<void(std::string_view path, Bytes bytes)>& visit) const override;
  std::vector<CspHash> script_hashes(std::string_view page) const override;

  std::size_t size() const { return entries_.size(); }

 private:
  const Entry* find(std::string_view path) const;

  Table table_;
  std::vector<Entry> entries_;  // sorted by path
};

// Decodes one complete Brotli stream through fixed 4096-byte chunks. None
// when the stream is corrupt, truncated or followed by further bytes.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace melvra::fw::assets
