// Real media for playback tests, made with ffmpeg at test time in a
// temporary folder: a sine tone as an MP3 file and as an HLS stream (a
// playlist and its MPEG-TS segments), so that a player has something it can
// decode to the end and seek in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace melvra::test {

class MediaLibrary {
 public:
  // Encodes `seconds` of a 440 Hz tone twice: "/a.mp3" and "/hls/a.m3u8"
  // with segments of `segment_seconds`. Throws std::runtime_error with
  // ffmpeg's output when encoding fails.
  explicit MediaLibrary(int seconds = 20, int segment_seconds = 2);
  ~MediaLibrary();
  MediaLibrary(const MediaLibrary&) = delete;
  MediaLibrary& operator=(const MediaLibrary&) = delete;

  // The folder to serve (world-readable, so a server that drops privileges
  // can read it too).
  const std::filesystem::path& root() const { return root_; }
  int seconds() const { return seconds_; }

  // Paths as a server of `root()` names them.
  static constexpr const char* kMp3 = "/a.mp3";
  static constexpr const char* kPlaylist = "/hls/a.m3u8";
  // The segment lines of the playlist in order ("seg0.ts", ...), relative to
  // the playlist's folder.
  const std::vector<std::string>& segments() const { return segments_; }
  // The file behind a server path ("/hls/seg3.ts").
  std::filesystem::path file(const std::string& server_path) const;
  // The whole content of the file behind a server path.
  std::string bytes(const std::string& server_path) const;

 private:
  std::filesystem::path root_;
  int seconds_;
  std::vector<std::string> segments_;
};

}  // namespace melvra::test
