// The application's data folder under the user's home, the helpers that make
// sure a folder exists, and the job behind the `storage` command that checks
// or empties the audio cache folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runtime.h"

namespace melvra::core {

// Finds the user's home folder. The window framework brings its own; tests
// pass fixed folders or failures.
using HomeResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

// The default resolver: HOME when it is set and not empty, else the home
// folder of the process's user in the password database.
std::expected<std::filesystem::path, std::string> home_dir();

// The data folder's name in the home folder, and the name of the folder in
// it that holds the outside tools the program installs and runs (the pages'
// file-system commands may touch neither the data folder itself nor that
// folder).
inline constexpr std::string_view kDataFolderName = "melvra";
inline constexpr std::string_view kToolsFolderName = "tools";

// <home>/melvra. Only computes the path: nothing is tested or created.
std::expected<std::filesystem::path, std::string> app_data_dir(const HomeResolver& resolve_home);

// Succeeds at once when anything exists at `path` (links are followed);
// otherwise creates it with its parents and logs what it did.
std::expected<void, std::string> ensure_directory(const std::filesystem::path& path);

enum class StorageAction { check, clear_audio };

// check:       {"success": <audio folder exists>, "results": [{"file": <path>, "status": "ok"|"error"}]}
// clear_audio: removes the folder at <data>/audio with all it holds (a link
//              there is removed as a link, never followed), creates an empty
//              folder there and replies {"success": true}; a file or other
//              entry there stays and is answered with the system's text
//              ("Not a directory").
std::expected<nlohmann::json, std::string> audio_storage_job(const HomeResolver& resolve_home, StorageAction action);

// Runs `audio_storage_job` on the blocking pool.
Task<std::expected<nlohmann::json, std::string>> storage_command(BlockingPool& pool, HomeResolver resolve_home,
                                                                 StorageAction action);

// Paths and stored texts reach the pages as JSON strings, which must be
// well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace melvra::core
