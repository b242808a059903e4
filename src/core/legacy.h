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
//
// The store's pages are read with every offset, size and page number checked
// against the page and the file, so a cut or damaged store ends in the
// store's own error text ("MDB_PAGE_NOTFOUND: ...", "MDB_CORRUPTED: ...").
// The databases are copied, each with its write-ahead log, into a private
// folder (0700, files 0600) and SQLite reads the copies as it would the
// originals; the folder goes away when the read ends, however it ends.
std::expected<nlohmann::json, std::string> read_legacy_settings_db(const std::filesystem::path& data_dir);

// Resolves the data folder, then runs `read_legacy_settings_db` on the
// blocking pool.
Task<std::expected<nlohmann::json, std::string>> read_legacy_preferences_command(BlockingPool& pool,
                                                                                 HomeResolver resolve_home);

}  // namespace melvra::core
