// The tunnel tool's files: where it lives, how it is installed from its
// release archive, and how an installed copy is checked before it is run.
//
// The archive's address and SHA-256 digest are settings of the build; the
// archive is refused unless its digest matches, and nothing is downloaded
// when no digest is configured. The tool is installed into the data folder's
// tool folder (`tools`): a real folder of ours with mode 0700, which the
// pages' file-system scope denies, where the archive is also unpacked. At
// install the tool's own digest is recorded beside it (mode 0600); a copy
// there that no longer matches its record, or has none, is never run. A copy
// beside the program's executable belongs to the installed package and is
// run as it is.
//
// Everything here blocks (downloads, file copies, `tar`): run it where
// blocking is allowed.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace melvra::integrations {

inline constexpr std::string_view kTunnelToolName = "sing-box";
inline constexpr std::string_view kTunnelArchiveName = "sing-box.tar.gz";
inline constexpr std::string_view kTunnelUnpackedFolder = "sing-box-1.10.1-linux-amd64";
inline constexpr std::string_view kTunnelDigestRecord = "sing-box.sha256";
inline constexpr std::string_view kTunnelLogTarget = "melvra_lib::integrations::proxy";

// Where the release archive comes from and what its SHA-256 must be (lower-
// case hexadecimal; empty when none is configured).
struct TunnelArchive {
  std::string url;
  std::string sha256;
};

// The build's values; in test-hook builds MELVRA_TEST_TUNNEL_ARCHIVE_URL and
// MELVRA_TEST_TUNNEL_ARCHIVE_SHA256 replace them when set.
TunnelArchive tunnel_archive();

// Fetches `url` whole. The error is the text the page gets: "Request failed:
// {}", "Download failed with status: {}" or "Failed to read response bytes: {}".
using ArchiveFetch = std::function<std::expected<std::string, std::string>(const std::string& url)>;

// Lower-case hexadecimal SHA-256 of a file's content, or none when it cannot
// be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

// True when `tool` exists and its digest equals the one recorded beside it.
bool tool_matches_record(const std::filesystem::path& tool);

// Writes the archive to `archive`, unpacks it with the system `tar` into
// `folder`, copies the tool out to `target` (mode 0755) and removes the
// archive and the unpacked folder.
std::expected<void, std::string> extract_tunnel_tool(std::string_view archive_bytes,
                                                     const std::filesystem::path& archive,
                                                     const std::filesystem::path& folder,
                                                     const std::filesystem::path& target);

// Downloads the archive, checks its digest, unpacks the tool to `target` and
// records the tool's digest beside it.
std::expected<void, std::string> install_tunnel_tool(const std::filesystem::path& target, const TunnelArchive& archive,
                                                     const ArchiveFetch& fetch);

// Where the tool is installed: <data>/tools/sing-box.
std::filesystem::path installed_tool_path(const std::filesystem::path& data_dir);

// The tool to run: `sing-box` in the tool folder when it is there and matches
// its record; else the one beside the executable; else the tool folder's copy
// is (re)installed first. The error is the tool folder's or the install's.
std::expected<std::filesystem::path, std::string> ready_tunnel_tool(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& executable_dir,
    const TunnelArchive& archive, const ArchiveFetch& fetch);

}  // namespace melvra::integrations
