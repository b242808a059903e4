/*
 * Finds the user's data folder, clears or checks the audio cache in it, and tests or repairs UTF-8
 * text. A command goes from storage_command onto the blocking pool, where audio_storage_job
 * resolves the home folder and hands the audio path to clear_audio or check_audio. Failures travel
 * back as texts in std::expected, and file-system calls take an error_code so that they report
 * instead of throwing. Both UTF-8 functions rest on sequence_length, which judges one sequence at
 * a time.
 */
#include "core/storage.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"

namespace melvra::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "melvra_lib::core::storage";

std::expected<fs::path, std::string> home_from_passwd() {
  // sysconf may answer -1 when it has no hint, hence the fallback of 16384 bytes. The loop doubles
  // the buffer only on ERANGE: from 16384, six doublings reach 1048576, and a further ERANGE then
  // ends in the not-found error.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::unexpected(std::string("home directory not found"));
    }
    // pw_dir points into `buffer`, so the path must copy it before the buffer goes.
    return fs::path(found->pw_dir);
  }
}

bool continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// Length of the well-formed sequence starting at `at`, or 0 when there is none.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  // Reads without a bounds check: callers pass `at` below text.size(), and the `left` tests
  // short-circuit before a byte past the end is touched.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // E0 excludes overlong forms, ED excludes the surrogates.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && continuation(byte(1), low, high) && continuation(byte(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // F0 excludes overlong forms, F4 stops at U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && continuation(byte(1), low, high) && continuation(byte(2)) && continuation(byte(3)) ? 4
                                                                                                         : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  // Plain ASCII, the usual case, is valid as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at);
    // Skipping just one byte gives what follows its own chance: E2 41 42 becomes U+FFFD and then
    // "AB", since 41 fails as a continuation byte but stands as ASCII.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::expected<fs::path, std::string> home_dir() {
  // The environment is only written before the first thread starts, so
  // reading it here is safe from any thread.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
  return home_from_passwd();
}

std::expected<fs::path, std::string> app_data_dir(const HomeResolver& resolve_home) {
  auto home = resolve_home();
  if (!home) return std::unexpected(fmt::format("failed to get home directory: {}", home.error()));
  return *home / kDataFolderName;
}

std::expected<void, std::string> ensure_directory(const fs::path& path) {
  std::error_code ec;
  // A failed test also reads as false, so creation is tried and its own error is the one reported.
  if (fs::exists(path, ec)) return {};

  MELVRA_INFO(kTarget, log::tag::io, "creating directory: {}", path.native());
  fs::create_directories(path, ec);
  if (ec) {
    auto text = fmt::format("failed to create directory {}: {}", path.native(), ec.message());
    MELVRA_ERROR(kTarget, log::tag::io, "{}", text);
    return std::unexpected(std::move(text));
  }
  MELVRA_INFO(kTarget, log::tag::io, "directory created successfully: {}", path.native());
  return {};
}

namespace {

std::expected<json, std::string> clear_audio(const fs::path& audio) {
  std::error_code ec;
  // Not following links: a linked audio folder is dropped as a link, and
  // whatever it points to is left alone. Anything else that is not a folder
  // is not a folder tree to clear: the system's own text, and it stays.
  const auto status = fs::symlink_status(audio, ec);
  // A missing entry can set `ec` as well, so this test precedes the error test and clears the
  // code; otherwise clearing a folder that was not there yet would fail.
  if (status.type() == fs::file_type::not_found) {
    ec.clear();
  } else if (ec) {
    return std::unexpected(ec.message());
  } else if (status.type() == fs::file_type::directory) {
    fs::remove_all(audio, ec);
  } else if (status.type() == fs::file_type::symlink) {
    fs::remove(audio, ec);
  } else {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  }
  if (ec) return std::unexpected(ec.message());

  fs::create_directories(audio, ec);
  if (ec) return std::unexpected(ec.message());
  return json{{"success", true}};
}

std::expected<json, std::string> check_audio(const fs::path& audio) {
  const std::string& text = audio.native();
  // The path becomes a JSON string, and nlohmann's dump throws by default on ill-formed UTF-8, so
  // it is refused before the reply is built.
  if (!is_valid_utf8(text)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  std::error_code ec;
  // Follows links, unlike clear_audio, and reads an error as absent. A missing folder is thus a
  // normal reply with success false, not an error text.
  const bool present = fs::is_directory(audio, ec);
  return json{{"success", present},
              {"results", json::array({json{{"file", text}, {"status", present ? "ok" : "error"}}})}};
}

}  // namespace

std::expected<json, std::string> audio_storage_job(const HomeResolver& resolve_home, StorageAction action) {
  auto data = app_data_dir(resolve_home);
  if (!data) return std::unexpected(std::move(data.error()));
  const fs::path audio = *data / "audio";
  switch (action) {
    case StorageAction::clear_audio: return clear_audio(audio);
    case StorageAction::check: return check_audio(audio);
  }
  return std::unexpected(std::string("unknown storage action"));
}

Task<std::expected<json, std::string>> storage_command(BlockingPool& pool, HomeResolver resolve_home,
                                                       StorageAction action) {
  // A named job, not a temporary in the awaited expression: g++ 12 destroys
  // such temporaries twice.
  auto job = [resolve_home = std::move(resolve_home), action] { return audio_storage_job(resolve_home, action); };
  auto outcome = co_await run_blocking(pool, std::move(job));
  // Two layers of result: the outer error means the job threw or the pool refused it, while the
  // inner value is audio_storage_job's own result, error or not, and passes through unchanged.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace melvra::core
