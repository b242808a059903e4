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

#include "support/drive.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/pattern_body.h"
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
