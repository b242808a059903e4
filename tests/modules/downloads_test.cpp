// The download engine against a real HTTP server on 127.0.0.1 and real files
// in a temporary folder: fresh and resumed downloads, servers that ignore or
// misstate ranges, cut and stalled bodies, links, and two downloads of one
// file at once; then the `downloads` command with tags and covers.
#include "modules/downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <taglib/fileref.h>

#include "config/context.h"
#include "core/codec.h"
#include "framework/model/model_backend.h"
#include "framework/plugins/fs.h"
#include "support/answer.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/model_app.h"
#include "support/pattern_body.h"
#include "support/run_command.h"
#include "support/temp_home.h"

namespace melvra::modules {
namespace {

namespace fs = std::filesystem;
using fw::Json;
using test::pattern_body;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

// Serves `body`, answering "Range: bytes=N-" with a 206 from N.
test::Reply ranged(const std::string& body, const test::SeenRequest& request) {
  // The whole body goes out when there is no Range header or it has another form. For
  // "bytes=1000-" the number is read from the seventh character on, and stoull stops at the dash,
  // giving 1000.
  const auto range = request.header("Range");
  if (!range || !range->starts_with("bytes=")) return test::Reply::text(body);
  const std::size_t from = std::stoull(range->substr(6));
  // An offset at or past the end is answered with 416, so a caller that already has all 200,000
  // bytes and asks for "bytes=200000-" is refused instead of getting an empty 206.
  if (from >= body.size()) return test::Reply::text("", 416);
  // Content-Range names the last byte inclusively: from 1000 in a 200,000-byte body the header
  // reads "bytes 1000-199999/200000".
  return test::Reply::text(body.substr(from), 206)
      .header("Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::Runtime::create({.workers = 2});
    ASSERT_TRUE(made) << made.error();
    runtime_ = std::move(*made);
  }

  // Runs the download coroutine to its end on the test's thread, so the caller can check files and
  // the server's request list straight after it returns. Resuming is on and the limits are the
  // defaults unless a test passes its own.
  std::expected<DownloadOutcome, std::string> download(const std::string& url, const fs::path& destination,
                                                       bool resume = true, DownloadLimits limits = {}) {
    return runtime_->block_on(run_download(*runtime_, url, destination, std::nullopt, resume, limits));
  }
  fs::path destination() const { return dir_.path() / "music" / "a.mp3"; }
  fs::path partial() const { return dir_.path() / "music" / "a.mp3.part"; }
  // Puts the file where a broken download would have left it. The folder is made first because a
  // test may have removed it or not created it yet.
  void leave_partial(std::string_view bytes) {
    fs::create_directories(partial().parent_path());
    test::write_file(partial(), bytes);
  }

  // Members are destroyed in reverse order, so the runtime goes away before the folder that its
  // downloads write into.
  test::TempHome dir_;
  std::unique_ptr<core::Runtime> runtime_;
  const std::string body_ = pattern_body(200'000);
};

TEST_F(Downloads, FreshAndResumedDownloadsEndByteIdentical) {
  enum class Server { honours_range, ignores_range, wrong_range };
  // One row gives the state before the download, the way the server behaves, and what must be seen
  // afterwards in the outcome and in the server's request list.
  struct Case {
    std::string label;
    std::optional<std::size_t> partial;  // bytes already there
    bool resume;
    Server server;
    std::optional<std::string> range_sent;  // on the first request
    bool resumed;
    std::size_t requests;
  };
  // A partial file of 0 bytes is treated like none: no Range is sent and the outcome is not marked
  // as resumed. When the server ignores the range, the 200 reply already carries the whole file,
  // so one request is enough; a 206 from the wrong offset costs a second one.
  const Case cases[] = {
      {"fresh", std::nullopt, true, Server::honours_range, std::nullopt, false, 1},
      {"resumed", 1000, true, Server::honours_range, "bytes=1000-", true, 1},
      {"range ignored", 1000, true, Server::ignores_range, "bytes=1000-", false, 1},
      // A 206 from another offset would corrupt the file: asked again whole.
      {"wrong range", 1000, true, Server::wrong_range, "bytes=1000-", false, 2},
      {"empty partial", 0, true, Server::honours_range, std::nullopt, false, 1},
      {"not resuming", 1000, false, Server::honours_range, std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the finished file of the previous case. For "fresh" nothing recreates the folder
    // here, so the download has to make it as well.
    fs::remove_all(dir_.path() / "music");
    // The partial file holds the body's own first bytes, except where a
    // wrong continuation would show.
    if (c.partial) leave_partial(body_.substr(0, *c.partial));
    // Each case gets its own server, so the request counts below start from zero.
    test::TestServer server([&](const test::SeenRequest& request) {
      if (c.server == Server::ignores_range) return test::Reply::text(body_);
      // The wrong offset is given just to requests that carry a Range. The repeat without one
      // falls through to ranged() and gets the full body, which is how this case ends after two
      // requests.
      if (c.server == Server::wrong_range && request.header("Range")) {
        // The reply starts at 500 although 1000 was asked for. Appended to the 1000 bytes on disk,
        // it would give 200,500 bytes with 500 of them repeated.
        return test::Reply::text(body_.substr(500), 206)
            .header("Content-Range", fmt::format("bytes 500-{}/{}", body_.size() - 1, body_.size()));
      }
      return ranged(body_, request);
    });

    const auto done = download(server.url("/a.mp3"), destination(), c.resume);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->resumed, c.resumed);
    // The count covers the finished file, not the transfer: in the "resumed" case 199,000 bytes
    // travel, but 200,000 are reported.
    EXPECT_EQ(done->bytes_written, body_.size());
    EXPECT_TRUE(test::read_file(destination()) == body_);
    EXPECT_FALSE(fs::exists(partial()));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[0].header("Range"), c.range_sent);
    // Range offsets are counted in the encoded body, so a compressed reply would not line up with
    // the plain bytes already in the partial file.
    EXPECT_EQ(requests.back().header("Accept-Encoding"), "identity");
    if (c.requests == 2) {
      EXPECT_FALSE(requests[1].header("Range"));
    }
  }
}

TEST_F(Downloads, FailuresKeepThePartialFileForTheNextAttempt) {
  // A body cut in the middle: what arrived stays, and the next call resumes.
  bool cut = true;
  // The handler holds `cut` by reference, so setting it to false further down changes how this
  // same server answers the later requests.
  test::TestServer server([&](const test::SeenRequest& request) {
    if (request.target == "/missing") return test::Reply::text("nope", 404);
    if (request.target == "/moved") return test::Reply::redirect("/a.mp3");
    if (cut) {
      // Sends 70,000 bytes under a declared length of 200,000 and then closes, so the client can
      // tell that the body is short instead of taking it for a complete file.
      test::Reply reply = test::Reply::stream({body_.substr(0, 70'000)}, std::chrono::milliseconds(0));
      reply.content_length = body_.size();
      reply.close_after = true;
      return reply;
    }
    return ranged(body_, request);
  });
  const auto broken = download(server.url("/a.mp3"), destination());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith("error reading response body"));
  EXPECT_EQ(test::read_file(partial()), body_.substr(0, 70'000));
  EXPECT_FALSE(fs::exists(destination()));

  // A 404 touches nothing.
  EXPECT_EQ(download(server.url("/missing"), destination()),
            std::unexpected(std::string("Download failed with status 404 Not Found")));
  EXPECT_EQ(test::read_file(partial()), body_.substr(0, 70'000));

  cut = false;
  const auto resumed = download(server.url("/moved"), destination());  // through a redirect
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->bytes_written, body_.size());
  EXPECT_TRUE(test::read_file(destination()) == body_);
  // The last request seen is the one after the redirect, so this shows that the Range header is
  // sent again to the new address.
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=70000-");

  // A complete partial file: the server refuses the range, the file stays.
  leave_partial(body_);
  // With all 200,000 bytes present the download asks for "bytes=200000-", which ranged() answers
  // with 416. The error is passed on, and the partial file is neither deleted nor renamed to the
  // destination.
  const auto complete = download(server.url("/a.mp3"), destination());
  EXPECT_EQ(complete, std::unexpected(std::string("Download failed with status 416 Range Not Satisfiable")));
  EXPECT_TRUE(test::read_file(partial()) == body_);
}

TEST_F(Downloads, AStalledBodyIsAbandonedAndWhatCameStays) {
  test::TestServer server([&](const test::SeenRequest&) {
    test::Reply reply = test::Reply::stream({body_.substr(0, 5000)}, std::chrono::milliseconds(0));
    reply.content_length = body_.size();
    // The connection stays open with 195,000 bytes still owed, so neither a close nor an end of
    // body can finish the download; the low-speed limit has to.
    reply.hang_after = true;
    return reply;
  });
  DownloadLimits quick;
  // One second in place of the sixty checked below keeps the test short.
  quick.low_speed_time = std::chrono::seconds(1);
  const auto done = download(server.url("/a.mp3"), destination(), true, quick);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), HasSubstr("too slow"));
  EXPECT_EQ(test::read_file(partial()), body_.substr(0, 5000));

  // The limits every download gets.
  const auto options = download_client_options();
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(30));
  ASSERT_TRUE(options.low_speed);
  EXPECT_EQ(options.low_speed->bytes_per_second, 1024u);
  EXPECT_EQ(options.low_speed->time, std::chrono::seconds(60));
  // There is no limit on the total time, so a large file may take as long as it needs while it
  // keeps above 1024 bytes per second.
  EXPECT_FALSE(options.timeout);
}

TEST_F(Downloads, LinksAndOtherSchemesAreRefused) {
  test::TestServer server([&](const test::SeenRequest& request) { return ranged(body_, request); });
  const auto outside = dir_.path() / "outside.txt";
  test::write_file(outside, "keep");
  fs::create_directories(destination().parent_path());

  fs::create_symlink(outside, destination());
  const auto through_destination = download(server.url("/a.mp3"), destination());
  ASSERT_FALSE(through_destination);
  EXPECT_THAT(through_destination.error(), StartsWith("Refusing to write through a link"));
  fs::remove(destination());

  fs::create_symlink(outside, partial());
  // Resuming is on, so without the refusal the body would be appended to outside.txt through the
  // link; the next check shows that it still holds just "keep".
  EXPECT_FALSE(download(server.url("/a.mp3"), destination(), true));
  EXPECT_EQ(test::read_file(outside), "keep");
  fs::remove(partial());

  // Counted before the bad addresses, so the comparison after the loop shows that none of them led
  // to a request to this server.
  const auto asked = server.requests().size();
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/a.mp3", "not a url"}) {
    EXPECT_EQ(download(url, destination()),
              std::unexpected(std::string("Only http and https addresses can be downloaded")))
        << url;
  }
  EXPECT_EQ(server.requests().size(), asked);

  // An existing destination is replaced, in folders made on the way.
  const auto deep = dir_.path() / "x" / "y" / "z.mp3";
  fs::create_directories(deep.parent_path());
  test::write_file(deep, "old");
  ASSERT_TRUE(download(server.url("/a.mp3"), deep));
  EXPECT_TRUE(test::read_file(deep) == body_);
}

TEST_F(Downloads, ASecondDownloadOfTheSameFileWaitsForTheFirst) {
  std::vector<std::string> pieces;
  // Twenty pieces of 10,000 bytes, sent 50 ms apart, stretch the first download to about a second,
  // which leaves time to start the second one while it runs.
  for (std::size_t at = 0; at < body_.size(); at += 10'000) pieces.push_back(body_.substr(at, 10'000));
  test::TestServer server([&](const test::SeenRequest& request) {
    if (request.header("Range")) return ranged(body_, request);
    test::Reply reply = test::Reply::stream(pieces, std::chrono::milliseconds(50));
    reply.content_length = body_.size();
    return reply;
  });
  fs::create_directories(destination().parent_path());
  // A link to the folder is accepted, unlike a link in place of the file itself, so this spelling
  // reaches the same a.mp3 and must meet the same lock.
  fs::create_directory_symlink(destination().parent_path(), dir_.path() / "linked");
  // The same file however it is written: the lock follows the folder it
  // is in, not the text.
  const fs::path spellings[] = {destination(), dir_.path() / "music" / ".." / "music" / "a.mp3",
                                dir_.path() / "linked" / "a.mp3"};
  for (const auto& second_spelling : spellings) {
    SCOPED_TRACE(second_spelling.native());
    fs::remove(destination());
    const auto asked = server.requests().size();
    std::optional<std::expected<DownloadOutcome, std::string>> first;
    std::thread worker([&] { first = download(server.url("/a.mp3"), destination()); });
    // Bytes in the partial file show that the first download is under way. The error code has to
    // be checked too: for a missing file file_size returns the largest value of its type, which is
    // also above zero.
    ASSERT_TRUE(test::eventually([&] {
      std::error_code ec;
      return fs::file_size(partial(), ec) > 0 && !ec;
    }));
    // Were it not waiting, this one would find the partial file and ask for
    // its rest with a Range header.
    const auto second = download(server.url("/a.mp3"), second_spelling);
    // `first` is written by the worker, so it may be read only after the join.
    worker.join();
    ASSERT_TRUE(first && *first) << (first ? first->error() : "no result");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->resumed);
    EXPECT_EQ(second->bytes_written, body_.size());
    const auto requests = server.requests();
    // The waiting download still fetches the file itself: two requests per spelling, the second
    // for the whole body, because the first has already turned the partial file into the
    // destination.
    ASSERT_EQ(requests.size(), asked + 2);
    EXPECT_FALSE(requests.back().header("Range"));
    EXPECT_TRUE(test::read_file(destination()) == body_);
    EXPECT_FALSE(fs::exists(partial()));
  }
}

TEST(DownloadHeaders, OnlyTheExactSourceNameBringsTheWebPlayersHeaders) {
  EXPECT_THAT(soundcloud_request_headers("soundcloud"),
              ElementsAre(Pair("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"),
                          Pair("Referer", "https://soundcloud.com/"), Pair("Origin", "https://soundcloud.com")));
  // The comparison is case-sensitive; a different spelling, another source or no source gives an
  // empty list rather than an error.
  EXPECT_TRUE(soundcloud_request_headers("SoundCloud").empty());
  EXPECT_TRUE(soundcloud_request_headers("youtube").empty());
  EXPECT_TRUE(soundcloud_request_headers(std::nullopt).empty());
}

// ---- the command -----------------------------------------------------------------

class DownloadsCommand : public ::testing::Test {
 protected:
  // Has ffmpeg make a one-second tone and an 8x8 red PNG, then keeps both in memory for the
  // server. A failed assertion here makes gtest skip the test body, so no test runs on empty
  // audio.
  void SetUp() override {
    const auto mp3 = dir_.path() / "tone.mp3";
    const std::vector<std::string> argv = {"ffmpeg",     "-nostdin",  "-loglevel", "error",           "-y",
                                           "-f",         "lavfi",     "-i",        "sine=duration=1", "-c:a",
                                           "libmp3lame", mp3.string()};
    const auto made = test::run_command(argv, std::chrono::seconds(60));
    ASSERT_TRUE(made.succeeded()) << made.describe(argv);
    audio_ = test::read_file(mp3);
    const auto png = dir_.path() / "cover.png";
    const std::vector<std::string> cover = {"ffmpeg", "-nostdin", "-loglevel",         "error",     "-y", "-f",
                                            "lavfi",  "-i",       "color=c=red:s=8x8", "-frames:v", "1",  png.string()};
    ASSERT_TRUE(test::run_command(cover, std::chrono::seconds(60)).succeeded());
    png_ = test::read_file(png);
    server_ = std::make_unique<test::TestServer>([this](const test::SeenRequest& request) {
      if (request.target == "/cover.png") {
        test::Reply reply = test::Reply::text(png_);
        reply.headers = {{"Content-Type", "image/png"}};
        return reply;
      }
      if (request.target == "/missing.png") return test::Reply::text("", 404);
      return ranged(audio_, request);
    });
  }

  // Runs the command inside a model app and returns its reply. The answer starts as the failure
  // "not run", so a body that did not run, or a reply of another kind than ordered JSON, cannot
  // pass for success.
  test::Answer call(Json action) {
    test::Answer answer = test::fails("not run");
    fw::Builder builder;
    // The pages' file scope, which local covers are held to: the home folder.
    builder.plugin(fw::plugins::fs());
    const int code = test::run_model_app(builder, config::generated_context(),
                                         std::make_shared<fw::model::ModelBackend>(), [&](const fw::AppHandle& app) {
                                           fw::Invoke invoke;
                                           invoke.command = "downloads";
                                           invoke.body = Json{{"action", std::move(action)}};
                                           auto reply = app.runtime().block_on(downloads_command(app, invoke));
                                           if (!reply) {
                                             answer = test::fails(reply.error());
                                           } else if (auto* ordered = std::get_if<fw::OrderedJson>(&*reply)) {
                                             answer = Json::parse(ordered->dump());
                                             // The raw text is kept beside the parsed answer so
                                             // that a test can check the order of the fields.
                                             order_ = ordered->dump();
                                           }
                                         });
    EXPECT_EQ(code, test::kBodyDone);
    return answer;
  }
  Json action(const fs::path& destination) const {
    return {{"action", "download"}, {"url", server_->url("/t.mp3")}, {"destination_path", destination.native()}};
  }
  static std::string title_of(const fs::path& file) {
    TagLib::FileRef ref(file.c_str());
    return ref.isNull() ? "(unreadable)" : ref.tag()->title().to8Bit(true);
  }
  static Json with(Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
  }

  test::TempHome dir_;
  std::string audio_;
  std::string png_;
  std::string order_;
  // Declared last and so destroyed first: the handler reads audio_ and png_ through `this`, and
  // they have to outlive the server.
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(DownloadsCommand, DownloadsAndAnswersInFieldOrderWithoutTagsWhenNoneAreGiven) {
  const auto file = dir_.path() / "d" / "plain.mp3";
  const auto answer = call(with(action(file), "source", "soundcloud"));
  ASSERT_TRUE(answer) << answer.error();
  // Doubled braces are fmt's escape for literal ones; the raw string is compared with order_, so a
  // changed field order fails here.
  EXPECT_EQ(order_, fmt::format(R"({{"path":"{}","bytes_written":{},"resumed":false}})", file.native(), audio_.size()));
  EXPECT_TRUE(test::read_file(file) == audio_);  // no tag job ran
  EXPECT_EQ(server_->requests().back().header("Origin"), "https://soundcloud.com");

  // The reader's messages for a malformed action.
  EXPECT_THAT(call(Json{{"action", "upload"}}).error(), HasSubstr("download"));
  EXPECT_THAT(call(Json{{"action", "download"}, {"url", "x"}}).error(), HasSubstr("destination_path"));
}

TEST_F(DownloadsCommand, CoversComeFromFilesDataUrlsAndTheWeb) {
  const auto local = dir_.path() / "cover.png";
  // Serves as input and as expected value: whatever way the cover came, reading it back from the
  // tags must give the same PNG bytes and type.
  const std::string png_data_url = "data:image/png;base64," + core::base64_encode(png_);
  struct Case {
    std::string label;
    std::string cover_url;
    bool picture;
  };
  const Case cases[] = {
      {"local file", local.native(), true},
      {"data URL", png_data_url, true},
      {"web", server_->url("/cover.png"), true},
      {"web 404", server_->url("/missing.png"), false},
      {"data URL without base64", "data:image/png,abc", false},
      {"something else", "ftp://covers/x.png", false},
  };
  // Both loops share the counter, giving t0 to t5 and then f6 to f9, so no case finds a file left
  // by an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file = dir_.path() / fmt::format("t{}.mp3", n++);
    const auto answer = call(with(with(action(file), "title", "Song"), "cover_url", c.cover_url));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(title_of(file), "Song");
    const auto cover = read_track_metadata(file);
    ASSERT_TRUE(cover) << cover.error();
    // An unusable cover is dropped quietly here: the command succeeds and the title is still
    // written.
    EXPECT_EQ(cover->cover.has_value(), c.picture);
    if (c.picture) {
      EXPECT_EQ(cover->cover, png_data_url);
    }
  }

  // Covers that cannot be read fail the command after the download.
  const auto big = dir_.path() / "big.png";
  // One byte over the limit, the smallest size that must be refused.
  test::write_file(big, std::string(kMaxCoverDownload + 1, 'x'));
  // Unlike the 404 above, which merely leaves the picture out, a refused connection is an error of
  // the whole command.
  const Case failing[] = {
      {"folder", dir_.path().native(), false},
      {"too large", big.native(), false},
      {"bad base64", "data:image/png;base64,@@@", false},
      {"refused", fmt::format("http://127.0.0.1:{}/c.png", test::unused_port()), false},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.label);
    const auto file = dir_.path() / fmt::format("f{}.mp3", n++);
    const auto answer = call(with(with(action(file), "title", "Song"), "cover_url", c.cover_url));
    EXPECT_FALSE(answer);
    // The downloaded audio stays on disk byte for byte, so the title was not written either.
    EXPECT_TRUE(test::read_file(file) == audio_);
  }
}

}  // namespace
}  // namespace melvra::modules
