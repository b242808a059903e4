// Reads the settings that older versions kept in the data folder, so that the
// pages can carry them over. The user's files are only ever read: never
// written, moved or locked, whatever state they are in.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "core/storage.h"

namespace melvra::core {

using LegacyMap = std::map<std::string, nlohmann::json>;

// Parses `value_text` as JSON and stores it under `key` when it is an object
// (replacing an earlier value); any other JSON value is dropped.
std::expected<void, std::string> insert_legacy_preference(LegacyMap& map, std::string_view key,
                                                          std::string_view value_text);

// Reads, in this order of precedence, melvra.mdb (a key-value store file),
// settings.db and melvra.db (SQLite) in `data_dir`. Answers null when none of
// them holds a preference, else {"settings": ..., "services": ...,
// "integrations": ...}.
std::expected<nlohmann::json, std::string> read_legacy_settings_db(const std::filesystem::path& data_dir);

// Resolves the data folder, then runs `read_legacy_settings_db` on the
// blocking pool.
Task<std::expected<nlohmann::json, std::string>> read_legacy_preferences_command(BlockingPool& pool,
                                                                                 HomeResolver resolve_home);

// A private copy of a file in the system's temporary folder: a new file named
// ".tmp<random>", mode 0600, removed when the copy goes away. The key-value
// store library writes into the files it opens, so it only gets such a copy.
class PrivateTempCopy {
 public:
  // Copies `source`, which the caller has opened for reading.
  static std::expected<PrivateTempCopy, std::string> from_fd(int source_fd);
  PrivateTempCopy(PrivateTempCopy&& other) noexcept;
  PrivateTempCopy& operator=(PrivateTempCopy&&) = delete;
  PrivateTempCopy(const PrivateTempCopy&) = delete;
  PrivateTempCopy& operator=(const PrivateTempCopy&) = delete;
  ~PrivateTempCopy();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempCopy(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace melvra::core
