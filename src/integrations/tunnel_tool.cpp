/*
 * Provides the path of the tunnel tool, installing it from a downloaded archive when needed.
 * ready_tunnel_tool is the way in: it accepts the installed copy if tool_matches_record finds its
 * digest unchanged, and may otherwise go on to install_tunnel_tool. That one fetches the archive,
 * compares its digest, has extract_tunnel_tool put the tool in place and then writes the record
 * that later calls compare with. Two digests are involved: the configured one covers the archive,
 * the recorded one the unpacked tool.
 */
#include "integrations/tunnel_tool.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/codec.h"
#include "core/files.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/url/encoding.h"
#include "core/url/url.h"
#include "platform/child_process.h"

#ifndef MELVRA_TUNNEL_ARCHIVE_URL
#define MELVRA_TUNNEL_ARCHIVE_URL ""
#endif
#ifndef MELVRA_TUNNEL_ARCHIVE_SHA256
#define MELVRA_TUNNEL_ARCHIVE_SHA256 ""
#endif

namespace melvra::integrations {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The record lies in the tool's own folder, so whatever replaces the tool must also rewrite the
// record, or the next check refuses it.
fs::path record_of(const fs::path& tool) {
  return tool.parent_path() / kTunnelDigestRecord;
}

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as empty text, which tool_matches_record treats as having
  // no record.
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

TunnelArchive tunnel_archive() {
  TunnelArchive archive{MELVRA_TUNNEL_ARCHIVE_URL, lower_ascii(MELVRA_TUNNEL_ARCHIVE_SHA256)};
#ifdef MELVRA_TEST_HOOKS
  // Each variable replaces just its own field, and one that is set but empty still counts as set.
  if (const char* url = std::getenv("MELVRA_TEST_TUNNEL_ARCHIVE_URL"); url != nullptr) archive.url = url;
  if (const char* digest = std::getenv("MELVRA_TEST_TUNNEL_ARCHIVE_SHA256"); digest != nullptr) {
    archive.sha256 = lower_ascii(digest);
  }
#endif
  return archive;
}

std::optional<std::string> file_sha256(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // No value, rather than the digest of empty text, so a tool that cannot be opened never matches
  // a record.
  if (!file) return std::nullopt;
  std::stringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return core::hex_encode(core::sha256(content.str()));
}

bool tool_matches_record(const fs::path& tool) {
  std::error_code error;
  if (!fs::is_regular_file(tool, error)) return false;
  std::string recorded = read_text(record_of(tool));
  while (!recorded.empty() && (recorded.back() == '\n' || recorded.back() == ' ')) recorded.pop_back();
  if (recorded.empty()) return false;
  const auto actual = file_sha256(tool);
  // The record is lowered before comparing, so one written in upper case still matches. The line
  // break that install_tunnel_tool appends was stripped above.
  return actual && *actual == lower_ascii(recorded);
}

std::expected<void, std::string> extract_tunnel_tool(std::string_view archive_bytes, const fs::path& archive,
                                                     const fs::path& folder, const fs::path& target) {
  if (auto written = core::replace_file(archive, archive_bytes, 0600); !written) {
    return std::unexpected(fmt::format("Failed to write zip: {}", written.error()));
  }

  MELVRA_INFO(kTunnelLogTarget, log::tag::net, "Extracting {} using system tar...", kTunnelArchiveName);
  auto ran = platform::run_program({"tar", "-xzf", archive.string(), "-C", folder.string()});
  if (!ran) return std::unexpected(fmt::format("Failed to run tar: {}", ran.error()));
  // A failed run has two shapes: no result above when tar could not be run, and a non-zero exit
  // code here when it ran and reported a fault.
  if (ran->exit_code != 0) {
    remove_quietly(archive);
    return std::unexpected(fmt::format("tar extraction failed: {}", core::url::detail::utf8_sanitize(ran->err)));
  }

  // The archive must unpack into a folder of exactly this name. An archive with another top folder
  // fails the check below, so the constant has to change along with the archive.
  const fs::path unpacked = folder / kTunnelUnpackedFolder;
  const fs::path tool = unpacked / kTunnelToolName;
  std::error_code error;
  if (!fs::is_regular_file(tool, error)) {
    remove_quietly(archive);
    return std::unexpected(fmt::format("{} not found in zip archive after extraction", kTunnelToolName));
  }
  // Copied beside the target and renamed over it, so that a tool that is
  // still running is never written to.
  const fs::path fresh = target.parent_path() / fmt::format(".{}.new", kTunnelToolName);
  fs::copy_file(tool, fresh, fs::copy_options::overwrite_existing, error);
  // The steps are chained through error, so the first failure skips the rest. The mode is set
  // before the rename, so the target name never shows a tool that cannot be executed yet.
  if (!error) fs::permissions(fresh, fs::perms(0755), error);
  if (!error) fs::rename(fresh, target, error);
  if (error) {
    remove_quietly(fresh);
    return std::unexpected(fmt::format("Failed to copy {}: {}", kTunnelToolName, error.message()));
  }
  remove_quietly(archive);
  remove_quietly(unpacked);
  return {};
}

std::expected<void, std::string> install_tunnel_tool(const fs::path& target, const TunnelArchive& archive,
                                                     const ArchiveFetch& fetch) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) return std::unexpected(fmt::format("Invalid {} path", kTunnelToolName));
  // Without a digest nothing could be verified, so nothing is fetched.
  if (archive.sha256.empty()) {
    return std::unexpected(fmt::format("{} failed verification: no SHA-256 digest is configured for it",
                                       kTunnelArchiveName));
  }

  MELVRA_INFO(kTunnelLogTarget, log::tag::net, "Downloading {} from {}", kTunnelArchiveName,
              core::url::for_log(archive.url));
  auto bytes = fetch(archive.url);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Compared while the archive is still only in memory: bytes with another digest are neither
  // written to disk nor given to tar, and the bytes checked are the very ones passed on to
  // extraction.
  if (core::hex_encode(core::sha256(*bytes)) != archive.sha256) {
    return std::unexpected(fmt::format("{} failed verification: its SHA-256 digest is not the expected one",
                                       kTunnelArchiveName));
  }

  auto extracted = extract_tunnel_tool(*bytes, folder / kTunnelArchiveName, folder, target);
  if (!extracted) return extracted;
  // Taken from the file now at target, because archive.sha256 describes the archive and not the
  // tool. The record is written last: if the program stops before that, a changed tool sits beside
  // an old record or none, tool_matches_record refuses it, and the next call installs again.
  const auto digest = file_sha256(target);
  if (!digest) return std::unexpected(fmt::format("Failed to copy {}: cannot read it back", kTunnelToolName));
  if (auto recorded = core::replace_file(record_of(target), *digest + "\n", 0600); !recorded) {
    return std::unexpected(fmt::format("Failed to copy {}: {}", kTunnelToolName, recorded.error()));
  }
  MELVRA_INFO(kTunnelLogTarget, log::tag::net, "{} installed successfully to {}", kTunnelToolName, target.string());
  return {};
}

fs::path installed_tool_path(const fs::path& data_dir) { return data_dir / core::kToolsFolderName / kTunnelToolName; }

std::expected<fs::path, std::string> ready_tunnel_tool(const fs::path& data_dir,
                                                       const std::optional<fs::path>& executable_dir,
                                                       const TunnelArchive& archive, const ArchiveFetch& fetch) {
  const fs::path own = installed_tool_path(data_dir);
  // Only a folder of ours that no one else may write holds a tool we run.
  std::error_code error;
  fs::create_directories(data_dir, error);
  const auto folder = core::ensure_private_dir(own.parent_path());
  // The folder's result is tested first, so a tool in a folder that could not be made private is
  // not accepted as our own copy.
  if (folder && fs::is_regular_file(own, error)) {
    if (tool_matches_record(own)) return own;
    MELVRA_WARN(kTunnelLogTarget, log::tag::net, "{} at {} does not match its recorded digest. Downloading...",
                kTunnelToolName, own.string());
  } else {
    if (executable_dir) {
      const fs::path packaged = *executable_dir / kTunnelToolName;
      if (fs::is_regular_file(packaged, error)) return packaged;
    }
    MELVRA_INFO(kTunnelLogTarget, log::tag::net, "{} not found at {}. Downloading...", kTunnelToolName, own.string());
  }
  // Installing needs the folder, so its error, held since the call above, is reported here before
  // anything is downloaded.
  if (!folder) return std::unexpected(fmt::format("{} cannot be installed: {}", kTunnelToolName, folder.error()));
  auto installed = install_tunnel_tool(own, archive, fetch);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return own;
}

}  // namespace melvra::integrations
