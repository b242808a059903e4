// Downloads end to end through the headless driver against a local HTTP
// server: the `downloads` command, the files command's "download", and a
// program killed in the middle of a download whose next run resumes it.
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/codec.h"
#include "support/drive.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/pattern_body.h"
#include "support/run_command.h"
#include "support/temp_home.h"

namespace melvra {
namespace {

namespace fs = std::filesystem;
using test::Drive;
using test::Json;
using test::pattern_body;

// The whole body slowly, in small pieces; a range at once, with a 206.
test::Reply slow_or_ranged(const std::string& body, const test::SeenRequest& request) {
  if (const auto range = request.header("Range")) {
    const std::size_t from = std::stoull(range->substr(6));
    return test::Reply::text(body.substr(from), 206)
        .header("Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
  }
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += 4096) pieces.push_back(body.substr(at, 4096));
  test::Reply reply = test::Reply::stream(std::move(pieces), std::chrono::milliseconds(40));
  reply.content_length = body.size();
  return reply;
}

TEST(Downloads, TheCommandAndTheFilesDownloadFetchIntoTheirFiles) {
  const std::string body = pattern_body(50'000);
  test::TestServer server([&](const test::SeenRequest&) { return test::Reply::text(body); });
  Drive drive;
  drive.wait_ready();

  const auto target = drive.home() / "Music" / "one.mp3";
  const auto answer = drive.invoke(
      "downloads", {{"action", {{"action", "download"}, {"url", server.url("/x")}, {"destination_path", target}}}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"], (Json{{"path", target}, {"bytes_written", body.size()}, {"resumed", false}}));
  EXPECT_TRUE(test::read_file(target) == body);

  const Json song = {{"id", "s1"},    {"title", "Song"}, {"artist", "Band"}, {"cover_art", ""},
                     {"duration", 3}, {"source", "svc"}, {"format", "flac"}};
  const auto track =
      drive.invoke("files", {{"action", {{"action", "download"}, {"song", song}, {"url", server.url("/y")}}}});
  ASSERT_TRUE(track.contains("ok")) << track.dump();
  const auto stored = drive.data_dir() / "audio" / "Band - Song.flac";
  EXPECT_EQ(track["ok"]["path"], stored.native());
  EXPECT_EQ(track["ok"]["source"], "local");
  EXPECT_TRUE(test::read_file(stored) == body);

  const auto missing = drive.invoke(
      "downloads",
      {{"action",
        {{"action", "download"}, {"url", server.url("/z").replace(0, 4, "ftp")}, {"destination_path", target}}}});
  EXPECT_EQ(missing["err"], "Only http and https addresses can be downloaded");
}

// Destinations that cannot name a file end in an error answer, and nothing
// reaches the crash log.
TEST(Downloads, BadDestinationsAnswerAnErrorAndNothingPanics) {
  test::TestServer server([&](const test::SeenRequest&) { return test::Reply::text("body"); });
  Drive drive({.prepare_home = [](const fs::path& home) {
    fs::create_directories(home / "Music");
    test::write_file(home / "plain", "a file");
  }});
  drive.wait_ready();
  const std::string home = drive.home().native();
  struct Case {
    std::string destination;
    std::string error_start;
  };
  const Case cases[] = {
      {"", "Invalid destination path"},
      {home + "/Music/", "Invalid destination path"},
      {home + "/Music/..", "Invalid destination path"},
      {home + "/Music/.", "Invalid destination path"},
      {home + "/Music/a" + '\0' + "b.mp3", "Invalid destination path"},
      {home + "/plain/x.mp3", "failed to create"},
      {home + "/Music", "failed to move the download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Json(c.destination).dump());
    const auto answer = drive.invoke(
        "downloads", {{"action", {{"action", "download"}, {"url", server.url("/x")}, {"destination_path", c.destination}}}});
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with(c.error_start)) << answer.dump();
  }
  EXPECT_TRUE(fs::is_directory(drive.home() / "Music"));
  EXPECT_EQ(test::read_file(drive.home() / "plain"), "a file");
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
  EXPECT_EQ(test::read_file(drive.data_dir() / "crash.log"), "");
}

// A cover file of `downloads` and the file `files` "add" imports are local
// paths a page names: they reach exactly what the pages' own file commands
// reach, the user's handed-over files included.
TEST(Downloads, LocalCoversAndImportsReachOnlyWhatThePagesFileCommandsReach) {
  const test::TempHome outside;  // another folder tree, outside the driver's home
  const auto run = [](const std::vector<std::string>& argv) {
    const auto made = test::run_command(argv, std::chrono::seconds(60));
    ASSERT_TRUE(made.succeeded()) << made.describe(argv);
  };
  const auto song = outside.path() / "song.mp3";
  const auto cover = outside.path() / "cover.png";
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame",
       song.string()});
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1",
       cover.string()});
  const std::string audio = test::read_file(song);
  const std::string cover_url = "data:image/png;base64," + core::base64_encode(test::read_file(cover));
  test::TestServer server([&](const test::SeenRequest&) { return test::Reply::text(audio); });

  Drive drive({.prepare_home = [&](const fs::path& home) {
    fs::create_directories(home / "Media");
    fs::copy_file(song, home / "Media" / "song.mp3");
    fs::copy_file(cover, home / "Media" / "cover.png");
    fs::create_directory_symlink(outside.path(), home / "Linked");
  }});
  drive.wait_ready();
  const auto audio_files = [&] {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(drive.data_dir() / "audio", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++count;
    }
    return count;
  };

  struct Case {
    std::string label;
    fs::path folder;
    bool allowed;
  };
  const Case cases[] = {
      {"outside the home folder", outside.path(), false},
      {"in the home folder", drive.home() / "Media", true},
      {"through a link out of the home folder", drive.home() / "Linked", false},
  };
  int n = 0;
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.label);
    const std::string song_path = (c.folder / "song.mp3").string();
    const std::string cover_path = (c.folder / "cover.png").string();
    const auto plugin = drive.invoke("plugin:fs|exists", {{"path", cover_path}});
    EXPECT_EQ(plugin.contains("ok"), c.allowed) << plugin.dump();

    const auto before = audio_files();
    const auto added = drive.invoke("files", {{"action", {{"action", "add"}, {"file_path", song_path}}}});
    const auto destination = drive.home() / "Downloads" / fmt::format("{}.mp3", n++);
    const auto downloaded = drive.invoke(
        "downloads", {{"action",
                       {{"action", "download"},
                        {"url", server.url("/t.mp3")},
                        {"destination_path", destination},
                        {"title", "Song"},
                        {"cover_url", cover_path}}}});
    const auto metadata =
        drive.invoke("files", {{"action", {{"action", "read_metadata"}, {"file_path", destination}}}});
    ASSERT_TRUE(metadata.contains("ok")) << metadata.dump();
    if (c.allowed) {
      ASSERT_TRUE(added.contains("ok")) << added.dump();
      EXPECT_TRUE(test::read_file(added["ok"]["path"].get<std::string>()) == audio);
      EXPECT_TRUE(downloaded.contains("ok")) << downloaded.dump();
      EXPECT_EQ(metadata["ok"]["cover"], cover_url);
    } else {
      EXPECT_EQ(added, (Json{{"id", added["id"]}, {"err", "forbidden path: " + song_path}}));
      EXPECT_EQ(audio_files(), before);
      EXPECT_EQ(downloaded, (Json{{"id", downloaded["id"]}, {"err", "forbidden path: " + cover_path}}));
      EXPECT_EQ(metadata["ok"]["cover"], nullptr);
    }
  };
  for (const auto& c : cases) check(c);

  // Once the user drops the outside folder on the window, both reach it.
  EXPECT_EQ(drive.user("drop", {{"window", "main"}, {"paths", {outside.path().string()}}})["done"], true);
  check({"dropped by the user", outside.path(), true});
}

TEST(Downloads, AProgramKilledMidDownloadResumesOnItsNextRun) {
  const std::string body = pattern_body(400'000);
  test::TestServer server([&](const test::SeenRequest& request) { return slow_or_ranged(body, request); });
  test::TempHome home;
  const auto target = home.path() / "Music" / "long.mp3";
  const auto partial = home.path() / "Music" / "long.mp3.part";
  const Json action = {{"action", "download"}, {"url", server.url("/long")}, {"destination_path", target}};

  {
    Drive first({.home = &home});
    first.wait_ready();
    first.send(Json{{"id", 1}, {"cmd", "downloads"}, {"args", {{"action", action}}}});
    ASSERT_TRUE(test::eventually([&] {
      std::error_code ec;
      return fs::file_size(partial, ec) >= 20'000 && !ec;
    }));
    ::kill(first.pid(), SIGKILL);
    const int status = first.wait_status();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  const auto kept = fs::file_size(partial);
  ASSERT_LT(kept, body.size());
  EXPECT_FALSE(fs::exists(target));

  Drive second({.home = &home});
  second.wait_ready();
  const auto answer = second.invoke("downloads", {{"action", action}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["resumed"], true);
  EXPECT_EQ(answer["ok"]["bytes_written"], body.size());
  EXPECT_EQ(server.requests().back().header("Range"), fmt::format("bytes={}-", kept));
  EXPECT_TRUE(test::read_file(target) == body);
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace melvra
