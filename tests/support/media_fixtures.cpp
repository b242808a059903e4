/*
 * Encodes one sine tone twice with ffmpeg, as an MP3 and as an HLS stream, in a fresh temporary
 * folder, then reads the playlist back to learn the segment names. The constructor does all of
 * this, so an object that exists has its media on disk; the lookups only join server paths to the
 * folder, which the destructor deletes.
 */
#include "support/media_fixtures.h"

#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "support/run_command.h"
#include "support/temp_home.h"

namespace melvra::test {

namespace fs = std::filesystem;

namespace {

constexpr auto kEncodeTimeout = std::chrono::seconds(60);

void encode(const std::vector<std::string>& argv) {
  const CommandResult result = run_command(argv, kEncodeTimeout);
  if (!result.succeeded()) throw std::runtime_error("cannot make the test media: " + result.describe(argv));
}

}  // namespace

MediaLibrary::MediaLibrary(int seconds, int segment_seconds) : seconds_(seconds) {
  // mkdtemp replaces the XXXXXX in place, so the string must be writable and root_ is taken from
  // it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "melvra-media-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for the test media");
  root_ = pattern;
  // A constructor that throws gets no destructor call, so the catch block below has to remove the
  // folder itself.
  try {
    fs::create_directories(root_ / "hls");
    for (const fs::path& folder : {root_, root_ / "hls"}) {
      // mkdtemp creates the folder with mode 0700; this widens it to 0755.
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string tone = fmt::format("sine=frequency=440:duration={}", seconds);
    const std::vector<std::string> common = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                             "-y",     "-f",       "lavfi",        "-i",        tone};
    std::vector<std::string> mp3 = common;
    mp3.insert(mp3.end(), {"-c:a", "libmp3lame", "-b:a", "128k", (root_ / "a.mp3").string()});
    encode(mp3);
    // AAC in MPEG-TS, the usual form of an HLS audio stream; every segment
    // is listed (no sliding window) and the playlist ends.
    std::vector<std::string> hls = common;
    hls.insert(hls.end(), {"-c:a", "aac", "-b:a", "96k", "-f", "hls", "-hls_time", std::to_string(segment_seconds),
                           "-hls_list_size", "0", "-hls_playlist_type", "vod", "-hls_segment_filename", (root_ / "hls" / "seg%d.ts").string(),
                           (root_ / "hls" / "a.m3u8").string()});
    encode(hls);

    const std::string playlist = read_file(root_ / "hls" / "a.m3u8");
    std::size_t start = 0;
    while (start < playlist.size()) {
      auto end = playlist.find('\n', start);
      if (end == std::string::npos) end = playlist.size();
      std::string line = playlist.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Lines starting with # are playlist tags; what remains are the segment names.
      if (!line.empty() && line.front() != '#') segments_.push_back(std::move(line));
      // Without a final newline, end is size() and start becomes size() + 1, which ends the loop.
      start = end + 1;
    }
    if (segments_.size() < 3) throw std::runtime_error("ffmpeg wrote a playlist with too few segments:\n" + playlist);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw;
  }
}

MediaLibrary::~MediaLibrary() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path MediaLibrary::file(const std::string& server_path) const {
  // Joining an absolute path would discard root_, so the leading slash goes first: "/hls/seg3.ts"
  // becomes root_/hls/seg3.ts.
  return root_ / fs::path(server_path).relative_path();
}

std::string MediaLibrary::bytes(const std::string& server_path) const { return read_file(file(server_path)); }

}  // namespace melvra::test
