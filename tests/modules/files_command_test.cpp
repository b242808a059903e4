// The track records and the files command on the model back end, against
// real files in a temporary home: imports with covers, removal kept inside
// the managed folder, tags read from files made by ffmpeg, and downloads
// through a stand-in engine.
#include "modules/files/files_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <mutex>

#include "config/context.h"
#include "core/codec.h"
#include "core/log.h"
#include "core/storage.h"
#include "framework/model/model_backend.h"
#include "framework/plugins/fs.h"
#include "modules/files/track.h"
#include "support/answer.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/model_app.h"
#include "support/temp_home.h"

namespace melvra::modules {
namespace {

using fw::Json;
using test::Answer;
using test::fails;
using test::kBodyDone;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- records --------------------------------------------------------------

const Json kTrack = {{"id", "local-1"},  {"title", "T"},      {"artist", "A"},   {"album", "B"},
                     {"cover_art", ""},  {"duration", 180},   {"source", "local"}, {"path", "/x/a.mp3"}};

// Takes its base by value, so the shared constants stay unchanged and calls can be nested.
Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}
Json without(Json base, const std::string& key) {
  base.erase(key);
  return base;
}

TEST(TrackRecords, LocalTrackReaderAcceptsAndRefusesAsTheRecordSays) {
  struct Case {
    Json input;
    std::string error;  // empty: accepted
  };
  // Album is the one field shown here that may be missing or null, and unknown keys are ignored.
  // Duration is a 32-bit unsigned integer: 4294967295 passes, one more is refused, and so is 180.0
  // although it is whole. An array is read by position and must have exactly eight elements.
  const Case cases[] = {
      {kTrack, ""},
      {without(kTrack, "album"), ""},
      {with(kTrack, "album", nullptr), ""},
      {with(kTrack, "extra", Json{{"any", {1, 2}}}), ""},
      {with(kTrack, "duration", 4294967295u), ""},
      {without(kTrack, "cover_art"), "missing field `cover_art`"},
      {with(kTrack, "duration", 4294967296u), "invalid"},
      {with(kTrack, "duration", -1), "invalid"},
      {with(kTrack, "duration", 180.0), "invalid type: floating point `180.0`"},
      {with(kTrack, "duration", "180"), "invalid type: string \"180\""},
      {with(kTrack, "title", 5), "invalid type: integer `5`"},
      {Json::array({"local-1", "T", "A", nullptr, "", 1, "local", "/p"}), ""},
      {Json::array({"local-1", "T", "A", nullptr, "", 1, "local"}),
       "invalid length 7, expected struct LocalTrack with 8 elements"},
      {Json::array({"local-1", "T", "A", nullptr, "", 1, "local", "/p", 9}),
       "invalid length 9, expected struct LocalTrack with 8 elements"},
      {"text", "invalid type: string \"text\", expected struct LocalTrack"},
  };
  for (const auto& c : cases) {
    const auto read = core::json::read<LocalTrack>(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.input.dump() << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.input.dump();
      // Compared by prefix, so a row can give just "invalid" where the rest of the message does
      // not matter.
      EXPECT_THAT(read.error(), StartsWith(c.error)) << c.input.dump();
    }
  }
}

TEST(TrackRecords, LocalTrackIsWrittenWithAllEightKeys) {
  const auto read = core::json::read<LocalTrack>(without(kTrack, "album"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->album, std::nullopt);
  // An album that was absent in the input comes out as an explicit null, so readers of the output
  // find the same eight keys either way.
  EXPECT_EQ(to_json(*read), with(kTrack, "album", nullptr));
  EXPECT_EQ(to_json(*core::json::read<LocalTrack>(kTrack)), kTrack);
}

TEST(TrackRecords, FrontendSongTakesEitherCoverKeyAndAShortArray) {
  const Json song = {{"id", "s1"},         {"title", "T"}, {"artist", "A"},       {"cover_art", "https://c/x.jpg"},
                     {"duration", 200},    {"source", "svc"}, {"format", "FLAC"}, {"unknown", nullptr}};
  const auto plain = core::json::read<FrontendSong>(song);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->cover_art, "https://c/x.jpg");
  EXPECT_EQ(plain->format, "FLAC");

  // The other spelling of the key must give an equal record, while both together count as a
  // duplicate, reported under `cover_art` whichever of the two came second.
  const auto camel = core::json::read<FrontendSong>(with(without(song, "cover_art"), "coverArt", "https://c/x.jpg"));
  ASSERT_TRUE(camel) << camel.error();
  EXPECT_EQ(*camel, *plain);

  const auto both = core::json::read<FrontendSong>(with(song, "coverArt", "other"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "duplicate field `cover_art`");

  const auto no_cover = core::json::read<FrontendSong>(without(song, "cover_art"));
  ASSERT_FALSE(no_cover);
  EXPECT_EQ(no_cover.error(), "missing field `cover_art`");

  // Format is the eighth and last element and optional, so seven elements are enough. With six the
  // source is missing too, and the message still speaks of eight.
  const auto seven = core::json::read<FrontendSong>(Json::array({"s1", "T", "A", nullptr, "", 3, "svc"}));
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->format, std::nullopt);
  const auto six = core::json::read<FrontendSong>(Json::array({"s1", "T", "A", nullptr, "", 3}));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "invalid length 6, expected struct FrontendSong with 8 elements");
}

// Case is ignored and "image/jpg" is normalised. A type outside the list, such as webp or an empty
// one, falls back to JPEG rather than failing.
TEST(TrackRecords, CoverMimeTypesFollowTheDeclaredType) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"image/png", "image/png"},   {"IMAGE/PNG", "image/png"}, {"image/gif", "image/gif"},
      {"image/tiff", "image/tiff"}, {"image/bmp", "image/bmp"}, {"image/jpeg", "image/jpeg"},
      {"image/jpg", "image/jpeg"},  {"image/webp", "image/jpeg"}, {"", "image/jpeg"},
  };
  for (const auto& [declared, mime] : cases) EXPECT_EQ(embedded_picture_mime(declared), mime) << declared;
}

TEST(FilesNames, FileNamePartsAreMadeSafe) {
  // Besides separators and reserved characters, trailing dots and spaces are cut. Device names
  // such as CON are emptied even with an extension, as "lpt9.txt" shows, but "com" without a digit
  // and "console" stay. Tab and U+0085 are removed, while 0x7f is kept. The length limit is 255
  // bytes, not characters.
  const std::pair<std::string, std::string> cases[] = {
      {"AC/DC", "ACDC"},
      {"T.N.T.", "T.N.T"},
      {"...", ""},
      {"a?b<c>d\\e:f*g|h\"i", "abcdefghi"},
      {"tab\there\x7f", "tabhere\x7f"},
      {"x\u0085y", "xy"},
      {"CON", ""},
      {"lpt9.txt", ""},
      {"com", "com"},
      {"console", "console"},
      {"name . . ", "name"},
      {"Œuvre", "Œuvre"},
      {std::string(300, 'a'), std::string(255, 'a')},
      // A two-byte character straddling byte 255 goes whole.
      {std::string(254, 'a') + "é", std::string(254, 'a')},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(sanitize_file_name_part(input), output) << input;

  EXPECT_EQ(download_extension(std::nullopt), "mp3");
  EXPECT_EQ(download_extension("FLAC"), "flac");
  EXPECT_EQ(download_extension("Ogg"), "ogg");
  EXPECT_EQ(download_extension("wav"), "wav");
  // A format outside the known ones gives mp3, the same as no format at all.
  EXPECT_EQ(download_extension("m4a"), "mp3");
}

// ---- the command ------------------------------------------------------------

constexpr std::string_view kOperations = "melvra_lib::modules::files::operations";

// Log targets are matched as exact text by the tests below, so they have to be the ones the
// command logs under.
constexpr std::string_view kMetadata = "melvra_lib::modules::files::metadata";

// Each test runs its commands inside a short-lived app over a temporary home. Files under
// "outside" lie within the home that the file scope allows but not in the managed audio folder,
// which is what the import and removal tests depend on.
class FilesCommand : public ::testing::Test {
 protected:
  int run(const std::function<void(const fw::AppHandle&)>& body) {
    fw::Builder builder;
    // The pages' file scope, which "add" is held to: the home folder.
    builder.plugin(fw::plugins::fs());
    // The engine is registered just when a fixture has set one; otherwise the command has to cope
    // without it.
    if (engine_) builder.manage(engine_);
    return test::run_model_app(builder, config::generated_context(), std::make_shared<fw::model::ModelBackend>(),
                               body);
  }
  // Runs `body` in an app and expects it to finish.
  void in_app(const std::function<void(const fw::AppHandle&)>& body) { EXPECT_EQ(run(body), kBodyDone); }

  // Sends one action as a page would, nested under the "action" argument, and waits for the reply.
  // Errors become a failed Answer; a reply that does not hold plain Json makes std::get throw and
  // so fails the test.
  static Answer call(const fw::AppHandle& app, Json action) {
    fw::Invoke invoke;
    invoke.command = "files";
    invoke.body = Json{{"action", std::move(action)}};
    auto reply = app.runtime().block_on(files_command(app, std::move(invoke)));
    if (!reply) return fails(reply.error());
    return std::get<Json>(*reply);
  }

  std::vector<test::LogLine> logged(std::string_view target) const { return log_.lines(target); }

  fs::path audio_dir() const { return home_.data_dir() / "audio"; }
  fs::path source(const std::string& name, std::string_view content = "audio bytes") {
    auto path = home_.path() / "outside" / name;
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
    return path;
  }
  // With the error code a missing folder yields an empty list instead of an exception. The names
  // are sorted because directory order is unspecified.
  std::vector<std::string> audio_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(audio_dir(), ec)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }

  test::TempHome home_;
  std::shared_ptr<FilesDownloadEngine> engine_;
  test::LogCapture log_;
};

TEST_F(FilesCommand, MalformedActionsAreRefusedWithTheReadersText) {
  const std::string prefix = "invalid args `action` for command `files`: ";
  // Variant names are case-sensitive, so "Add" is unknown. The song without a path is a valid one,
  // which is why the message for "download" is about the missing url.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"file_path", "/x"}}, prefix + "missing field `action`"},
      {Json{{"action", "Add"}, {"file_path", "/x"}},
       prefix + "unknown variant `Add`, expected one of `remove`, `download`, `add`, `read_metadata`"},
      {Json{{"action", "add"}}, prefix + "missing field `file_path`"},
      {Json{{"action", "add"}, {"file_path", "/x"}, {"duration", -3}}, prefix + "invalid"},
      {Json{{"action", "remove"}}, prefix + "missing field `track`"},
      {Json{{"action", "download"}, {"song", without(kTrack, "path")}}, prefix + "missing field `url`"},
      {Json("add"), prefix + "invalid type: string \"add\", expected internally tagged enum FilesAction"},
  };
  in_app([&](const fw::AppHandle& app) {
    for (const auto& [action, error] : cases) {
      const auto answer = call(app, action);
      ASSERT_FALSE(answer) << action.dump();
      EXPECT_THAT(answer.error(), StartsWith(error)) << action.dump();
    }
  });
  // Refusal comes before any work on disk: not even the managed folder has been created.
  EXPECT_FALSE(fs::exists(audio_dir()));
}

TEST_F(FilesCommand, AddCopiesTheFileAndDefaultsTheMissingFields) {
  const auto file = source("song.mp3", "the audio");
  in_app([&](const fw::AppHandle& app) {
    const auto answer = call(app, {{"action", "add"}, {"file_path", file.native()}, {"album", nullptr}});
    ASSERT_TRUE(answer) << answer.error();
    const std::string id = (*answer)["id"];
    // Six characters of "local-" and 36 more.
    EXPECT_EQ(id.size(), 42u);
    EXPECT_THAT(id, StartsWith("local-"));
    // The new id in front of the original name keeps imports of equally named files apart.
    const auto copied = audio_dir() / (id + "-song.mp3");
    // Title, artist and duration get defaults, while a missing album stays null and a missing
    // cover becomes an empty string.
    EXPECT_EQ(*answer, (Json{{"id", id},
                             {"title", "Unknown"},
                             {"artist", "Unknown Artist"},
                             {"album", nullptr},
                             {"cover_art", ""},
                             {"duration", 180},
                             {"source", "local"},
                             {"path", copied.native()}}));
    EXPECT_EQ(test::read_file(copied), "the audio");
    EXPECT_EQ(test::read_file(file), "the audio");  // the source stays

    // Given fields pass through; a second import of the same file is a new track.
    const auto second = call(app, {{"action", "add"},
                                   {"file_path", file.native() + "/"},
                                   {"title", "T"},
                                   {"artist", "A"},
                                   {"album", "B"},
                                   {"duration", 7}});
    // A trailing separator still names the file, which then cannot be read as a folder.
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error(), StartsWith("Failed to copy file: "));
    const auto third =
        call(app, {{"action", "add"}, {"file_path", file.native()}, {"title", "T"}, {"artist", "A"}, {"duration", 7}});
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ((*third)["title"], "T");
    EXPECT_EQ((*third)["artist"], "A");
    EXPECT_EQ((*third)["duration"], 7);
    EXPECT_NE((*third)["id"], id);
  });
  // The first and third imports; the failed copy in between left nothing behind.
  EXPECT_EQ(audio_files().size(), 2u);
}

TEST_F(FilesCommand, AddSavesOrKeepsTheCover) {
  const auto file = source("a.flac");
  // A PNG signature followed by plain text, not a real picture. It is enough because the cover is
  // stored as decoded, byte for byte.
  const std::string png = "\x89PNG\r\n\x1a\npicture";
  const std::string webp = "RIFF....WEBPVP8 ";
  struct Case {
    std::optional<std::string> cover;
    std::string extension;  // of the saved cover; empty: none saved
    std::string kept;       // cover_art when nothing is saved
    bool logs_decode_error = false;
  };
  // The "data:" prefix is matched by case, so "Data:" is kept like any other address. A data URL
  // without base64 is dropped without an error line, whereas one that does not decode is dropped
  // with one. The extension follows the declared type, not the content: PNG bytes declared as gif
  // are saved as .gif, and webp goes to .jpg.
  const Case cases[] = {
      {std::nullopt, "", ""},
      {"https://covers.example/x.jpg", "", "https://covers.example/x.jpg"},
      {"Data:image/png;base64,AAAA", "", "Data:image/png;base64,AAAA"},
      {"data:image/png,rawbytes", "", ""},
      {"data:image/png;base64,@@@@", "", "", true},
      {"data:image/png;base64," + core::base64_encode(png), "png", ""},
      {"data:image/gif;base64," + core::base64_encode(png), "gif", ""},
      {"data:image/webp;base64," + core::base64_encode(webp), "jpg", ""},
  };
  in_app([&](const fw::AppHandle& app) {
    for (const auto& c : cases) {
      Json action = {{"action", "add"}, {"file_path", file.native()}};
      if (c.cover) action["cover_art"] = *c.cover;
      const auto answer = call(app, action);
      ASSERT_TRUE(answer) << answer.error();
      const std::string id = (*answer)["id"];
      const std::string cover = (*answer)["cover_art"];
      if (c.extension.empty()) {
        EXPECT_EQ(cover, c.kept) << action.dump();
        continue;
      }
      // The cover shares the id of its track, and cover_art then holds the path of the saved file
      // in place of the data URL.
      const auto saved = audio_dir() / (id + "." + c.extension);
      EXPECT_EQ(cover, saved.native());
      EXPECT_EQ(test::read_file(saved), c.extension == "jpg" ? webp : png);
    }
  });
  const auto lines = logged(kOperations);
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const test::LogLine& l) {
                                    return l.level == log::Level::error &&
                                           l.text.starts_with("[io] / failed to decode cover art base64: ");
                                  }),
            1);
  // One line for each of the png, gif and webp rows, the three that end up on disk.
  EXPECT_EQ(std::ranges::count_if(
                lines, [](const test::LogLine& l) { return l.text.starts_with("[io] / cover art saved to: "); }),
            3);
}

TEST_F(FilesCommand, AddRefusesPathsWithoutAFileName) {
  // "/" and the empty path have no last component to name the copy after, and ".." is no usable
  // name either. A missing file has a proper name, so it gets as far as the copy and fails there.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "Invalid file path"},
      {"", "Invalid file path"},
      {home_.path().native() + "/outside/..", "Invalid file path"},
      {home_.path().native() + "/missing.mp3", "Failed to copy file: "},
      {home_.path().native() + "/bad\xff.mp3", "Invalid file name encoding"},
  };
  in_app([&](const fw::AppHandle& app) {
    for (const auto& [path, error] : cases) {
      // Paths are JSON strings; a file name that is not UTF-8 cannot come from a page,
      // so that case goes to the job directly.
      if (!core::is_valid_utf8(path)) {
        // The byte 0xff cannot occur in UTF-8, so the path is handed to the import function
        // itself, without passing through JSON.
        const auto job = import_local_track(app, home_.data_dir(), path, "T", "A", std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error(), error);
        continue;
      }
      const auto refused = call(app, {{"action", "add"}, {"file_path", path}});
      ASSERT_FALSE(refused) << path;
      EXPECT_THAT(refused.error(), StartsWith(error)) << path;
    }
  });
  EXPECT_TRUE(audio_files().empty());
}

TEST_F(FilesCommand, RemoveDeletesOnlyInsideTheManagedFolder) {
  const auto outside = source("keep.mp3");
  in_app([&](const fw::AppHandle& app) {
    // Before the first import the managed folder does not exist, so there is nothing to compare a
    // path with, and removal fails with the system's own message.
    const auto before = call(app, {{"action", "remove"}, {"track", kTrack}});
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());

    const auto png = "data:image/png;base64," + core::base64_encode(std::string_view("png"));
    const auto added = call(app, {{"action", "add"}, {"file_path", outside.native()}, {"cover_art", png}});
    ASSERT_TRUE(added) << added.error();
    // The audio and its cover.
    ASSERT_EQ(audio_files().size(), 2u);

    // Paths that lead out of the folder are left alone: plain, through
    // "..", and through a link planted inside the folder.
    fs::create_symlink(outside, audio_dir() / "link.mp3");
    // The ".." path starts inside the managed folder by its text: two steps up from audio lead to
    // the home, and from there to outside/keep.mp3. The link also looks local until it is
    // resolved.
    const std::string escapes[] = {outside.native(), (audio_dir() / ".." / ".." / "outside" / "keep.mp3").native(),
                                   (audio_dir() / "link.mp3").native()};
    for (const auto& path : escapes) {
      const auto answer = call(app, {{"action", "remove"}, {"track", with(kTrack, "path", path)}});
      // A path outside the folder is not an error: the command answers null, as after a real
      // removal, and just leaves the file.
      EXPECT_EQ(answer, Answer(Json(nullptr))) << path;
      EXPECT_TRUE(fs::exists(outside)) << path;
    }

    // Skipped entries: addresses, data URLs, empty and missing paths.
    Json skipped = with(kTrack, "path", (audio_dir() / "gone.mp3").native());
    skipped["cover_art"] = "https://x/y.png";
    EXPECT_EQ(call(app, {{"action", "remove"}, {"track", skipped}}), Answer(Json(nullptr)));
    skipped["path"] = "";
    skipped["cover_art"] = "data:image/png;base64,AAAA";
    EXPECT_EQ(call(app, {{"action", "remove"}, {"track", skipped}}), Answer(Json(nullptr)));

    EXPECT_EQ(call(app, {{"action", "remove"}, {"track", *added}}), Answer(Json(nullptr)));
  });
  // Removing the imported track took both its audio and its cover. The planted link is left too,
  // since it resolves to a file outside.
  EXPECT_EQ(audio_files(), std::vector<std::string>{"link.mp3"});
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(FilesCommand, RemoveReportsWhatItCannotDeleteAndStops) {
  // A folder inside the managed folder resolves inside it but is no file,
  // full or empty, and neither is the managed folder itself; the cover after
  // it is not reached.
  const auto folder = audio_dir() / "album";
  const auto empty = audio_dir() / "empty";
  const auto cover = audio_dir() / "cover.png";
  fs::create_directories(folder);
  // The empty folder needs its own case because std::filesystem::remove would delete it without
  // complaint.
  fs::create_directories(empty);
  test::write_file(folder / "a.mp3", "x");
  test::write_file(cover, "png");
  const std::string is_a_folder =
      "Failed to remove managed file: " + std::make_error_code(std::errc::is_a_directory).message();
  in_app([&](const fw::AppHandle& app) {
    // The last path resolves to the managed folder itself, which must be refused in that spelling
    // as well.
    for (const auto& path : {folder, empty, audio_dir(), audio_dir() / "empty" / ".."}) {
      Json track = with(kTrack, "path", path.native());
      // The cover is a file that could be deleted, so its survival shows that the command stopped
      // at the failed path instead of carrying on.
      track["cover_art"] = cover.native();
      const auto answer = call(app, {{"action", "remove"}, {"track", track}});
      ASSERT_FALSE(answer) << path;
      EXPECT_EQ(answer.error(), is_a_folder) << path;
    }
  });
  EXPECT_TRUE(fs::exists(folder / "a.mp3"));
  EXPECT_TRUE(fs::is_directory(empty));
  EXPECT_TRUE(fs::exists(cover));
}

// ---- tags -----------------------------------------------------------------

class FilesMetadata : public FilesCommand {
 protected:
  static constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

  // Runs ffmpeg quietly on inputs of a fixed length; fails the test when it
  // does not succeed.
  void ffmpeg(std::vector<std::string> args) {
    // Without -nostdin ffmpeg would read from the terminal, and without -y it would ask before
    // overwriting a file.
    std::vector<std::string> argv = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess child(kFfmpeg, argv);
    const int status = child.wait();
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.stderr_text();
  }
  void SetUp() override {
    FilesCommand::SetUp();
    // A skip in SetUp keeps the test body from running, so machines without ffmpeg report these
    // tests as skipped, not as failed.
    if (!fs::exists(kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    folder_ = home_.path() / "media";
    fs::create_directories(folder_);
  }
  fs::path folder_;
};

TEST_F(FilesMetadata, ReadsTagsCoverAndLength) {
  const auto cover = folder_ / "cover.png";
  const auto tagged = folder_ / "tagged.mp3";
  const auto bare = folder_ / "bare.mp3";
  const auto flac = folder_ / "tagged.flac";
  const std::string silence = "anullsrc=r=44100:cl=mono";
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", cover.native()});
  // The silent source has no end, so -t sets the length. Lengths are reported in whole seconds,
  // rounded down: 2.5 becomes 2 here, and the 3.2 and 1.5 below become 3 and 1.
  ffmpeg({"-f", "lavfi", "-i", silence, "-i", cover.native(), "-t", "2.5", "-map", "0:a", "-map", "1:v", "-c:v", "copy",
          "-id3v2_version", "3", "-metadata", "title=Título", "-metadata", "artist=Artist", "-metadata", "album=Album",
          tagged.native()});
  // No tags and no Xing header, the frame in which an MP3 normally states its length, so the 3
  // seconds have to be worked out without it.
  ffmpeg({"-f", "lavfi", "-i", silence, "-t", "3.2", "-map_metadata", "-1", "-write_id3v2", "0", "-write_xing", "0",
          bare.native()});
  ffmpeg({"-f", "lavfi", "-i", silence, "-i", cover.native(), "-t", "1.5", "-map", "0:a", "-map", "1:v", "-c:v", "copy",
          "-disposition:v", "attached_pic", "-metadata", "title=Flac title", "-metadata", "artist=Flac artist",
          flac.native()});
  const auto text = folder_ / "notes.mp3";
  test::write_file(text, "not audio at all");
  // A title frame with an empty text, an artist, and no album frame: an
  // ID3v2.3 block of two frames written by hand in front of the bare file.
  const auto blank = folder_ / "blank-title.mp3";
  {
    using namespace std::string_literals;
    // The `s` literals keep the embedded zero bytes, at which a plain C string would end. Each
    // frame has a ten-byte header; the sizes 1 and 7 include the text encoding byte, so the title
    // is empty and "Artist" takes six.
    const std::string frames = "TIT2\0\0\0\x01\0\0\0"s + "TPE1\0\0\0\x07\0\0\0Artist"s;
    // The frames are 11 and 17 bytes long, 28 together. ID3v2 sizes use seven bits per byte, so a
    // total below 128 fits in the last byte as it is, and the three before it stay zero.
    const std::string header = "ID3\x03\0\0\0\0\0"s + static_cast<char>(frames.size());
    test::write_file(blank, header + frames + test::read_file(bare));
  }

  in_app([&](const fw::AppHandle& app) {
    const auto read = [&](const fs::path& path) {
      return call(app, {{"action", "read_metadata"}, {"file_path", path.native()}});
    };
    EXPECT_EQ(read(tagged), Answer(Json{{"title", "Título"},
                                        {"artist", "Artist"},
                                        {"album", "Album"},
                                        {"duration", 2},
                                        {"cover", "data:image/png;base64," + core::base64_encode(test::read_file(cover))}}));
    // Missing tags are null; the next file, with an empty title frame, gives an empty string. The
    // two must not be merged.
    EXPECT_EQ(read(bare), Answer(Json{{"title", nullptr}, {"artist", nullptr}, {"album", nullptr}, {"duration", 3},
                                      {"cover", nullptr}}));
    EXPECT_EQ(read(blank), Answer(Json{{"title", ""}, {"artist", "Artist"}, {"album", nullptr}, {"duration", 3},
                                       {"cover", nullptr}}));
    EXPECT_EQ(read(flac), Answer(Json{{"title", "Flac title"},
                                      {"artist", "Flac artist"},
                                      {"album", nullptr},
                                      {"duration", 1},
                                      {"cover", "data:image/png;base64," + core::base64_encode(test::read_file(cover))}}));

    // The missing file, the folder and the PNG fail at opening. Text named .mp3 is let through by
    // its name and fails only once it is read.
    const std::pair<fs::path, std::string> broken[] = {
        {folder_ / "missing.mp3", "Failed to open file: "},
        {folder_, "Failed to open file: "},
        {cover, "Failed to open file: "},
        {text, "Failed to read file: "},
    };
    for (const auto& [path, error] : broken) {
      const auto answer = read(path);
      ASSERT_FALSE(answer) << path;
      EXPECT_THAT(answer.error(), StartsWith(error)) << path;
    }
  });
  EXPECT_FALSE(fs::exists(audio_dir())) << "reading creates no folder";
  const auto lines = logged(kMetadata);
  const auto info = [](std::string line) {
    return test::LogLine{log::Level::info, std::string(kMetadata), std::move(line)};
  };
  EXPECT_THAT(lines, ::testing::Contains(info("[io] / reading metadata from: " + tagged.native())));
  // The size logged is that of the picture itself, not of its longer base64 text.
  EXPECT_THAT(lines, ::testing::Contains(
                         info("[io] / cover art extracted, size: " + std::to_string(fs::file_size(cover)) + " bytes")));
  EXPECT_THAT(
      lines, ::testing::Contains(
                 info("[io] / metadata extracted: title=None, artist=None, album=None, duration=3s, has_cover=false")));
}

// A 226-byte ASF file that kept TagLib busy for a quarter of a second and
// tens of megabytes before it gave up on it; its header is now refused
// before TagLib reads it.
const fs::path kSlowAsf = fs::path(MELVRA_TEST_FIXTURES_DIR) / "tags-asf-slow.wma";

TEST_F(FilesMetadata, AHostileFileHoldsUpNoOtherReadOfTheBatch) {
  const auto tagged = folder_ / "tagged.mp3";
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "1", "-metadata", "title=Quick", tagged.native()});

  in_app([&](const fw::AppHandle& app) {
    constexpr int kHostile = 4;
    // Atomic because the reads may finish on different worker threads.
    std::atomic<int> hostile_done = 0;
    std::promise<void> all_hostile_done;
    for (int i = 0; i < kHostile; ++i) {
      // The task refers to locals of this body, which therefore may not return before all four
      // tasks have counted themselves; the wait at the end sees to that.
      app.runtime().spawn([&app, &hostile_done, &all_hostile_done]() -> core::Task<void> {
        fw::Invoke invoke;
        invoke.command = "files";
        invoke.body = Json{{"action", {{"action", "read_metadata"}, {"file_path", kSlowAsf.native()}}}};
        auto reply = co_await files_command(app, std::move(invoke));
        // EXPECT is used because ASSERT contains a plain return, which a coroutine does not allow.
        // It also lets a failed check go on to the counter, without which the wait below would
        // hang.
        EXPECT_FALSE(reply);
        if (!reply) {
          EXPECT_EQ(reply.error(), "Failed to open file: the lengths in its ASF header do not fit the file");
        }
        // The increment yields the value 4 for exactly one task, so the promise is set once;
        // setting it a second time would throw.
        if (++hostile_done == kHostile) all_hostile_done.set_value();
      });
    }
    // The rest of the batch, one after the other, beside the hostile reads:
    // each takes a few milliseconds.
    for (int i = 0; i < 8; ++i) {
      const auto answer = call(app, {{"action", "read_metadata"}, {"file_path", tagged.native()}});
      EXPECT_TRUE(answer) << answer.error();
      if (answer) {
        EXPECT_EQ((*answer)["title"], "Quick");
      }
    }
    all_hostile_done.get_future().wait();
  });
}

TEST_F(FilesMetadata, AFileOverTheSizeCapReadsAsUntagged) {
  const auto at_cap = folder_ / "at-cap.mp3";
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "1", "-metadata", "title=Kept", at_cap.native()});
  const auto over_cap = folder_ / "over-cap.mp3";
  fs::copy_file(at_cap, over_cap);
  // Sparse: zeros after the audio, no disk used.
  fs::resize_file(at_cap, kMaxTaggedFileSize);
  fs::resize_file(over_cap, kMaxTaggedFileSize + 1);

  in_app([&](const fw::AppHandle& app) {
    const auto read = [&](const fs::path& path) {
      return call(app, {{"action", "read_metadata"}, {"file_path", path.native()}});
    };
    const auto kept = read(at_cap);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ((*kept)["title"], "Kept");
    // Too large is not an error: the answer is a success with null tags and a length of 0, so the
    // file can still be listed without them.
    EXPECT_EQ(read(over_cap), Answer(Json{{"title", nullptr}, {"artist", nullptr}, {"album", nullptr},
                                          {"duration", 0}, {"cover", nullptr}}));
  });
}

// ---- downloads ----------------------------------------------------------------

struct EngineCall {
  std::string url;
  fs::path destination;
  std::optional<std::string> source;
  bool resume = false;
};

// Installs an engine that records each call and writes a fixed text instead of using the network,
// so the tests see exactly what the command hands over: address, destination, source and the
// resume flag.
class FilesDownload : public FilesCommand {
 protected:
  void SetUp() override {
    FilesCommand::SetUp();
    engine_ = std::make_shared<FilesDownloadEngine>();
    engine_->run = [this](std::string url, fs::path destination, std::optional<std::string> source,
                          bool resume) -> core::Task<std::expected<std::uint64_t, std::string>> {
      {
        // The engine may run on a worker thread. The inner block releases the lock before the file
        // is written.
        std::lock_guard lock(mutex_);
        calls_.push_back({url, destination, source, resume});
      }
      // An address such as "fail:HTTP 404" makes the engine fail with the text after the prefix,
      // "HTTP 404".
      if (url.starts_with("fail:")) co_return std::unexpected(url.substr(5));
      test::write_file(destination, "downloaded");
      // The length of "downloaded", as a real engine would report the bytes it wrote.
      co_return 10;
    };
  }
  std::mutex mutex_;
  std::vector<EngineCall> calls_;
};

const Json kSong = {{"id", "svc-42"}, {"title", "T.N.T."}, {"artist", "AC/DC"},  {"coverArt", "https://c/1.jpg"},
                    {"duration", 215}, {"source", "svc"},   {"format", "FLAC"}};

TEST_F(FilesDownload, DownloadsUnderASafeNameAndAnswersALocalTrack) {
  in_app([&](const fw::AppHandle& app) {
    const auto answer = call(app, {{"action", "download"}, {"song", kSong}, {"url", "https://dl/1"}});
    ASSERT_TRUE(answer) << answer.error();
    // The slash and the final dot are gone from the names, so the one dot before "flac" belongs to
    // the extension, which comes from the format in lower case.
    const auto destination = audio_dir() / "ACDC - T.N.T.flac";
    // The song keeps its id but becomes a local track: the source turns into "local", and the
    // cover given as `coverArt` comes back as `cover_art`.
    EXPECT_EQ(*answer, (Json{{"id", "svc-42"},
                             {"title", "T.N.T."},
                             {"artist", "AC/DC"},
                             {"album", nullptr},
                             {"cover_art", "https://c/1.jpg"},
                             {"duration", 215},
                             {"source", "local"},
                             {"path", destination.native()}}));
    EXPECT_EQ(test::read_file(destination), "downloaded");

    const auto dots = call(app, {{"action", "download"},
                                 {"song", with(without(kSong, "format"), "title", "...")},
                                 {"url", "https://dl/2"}});
    ASSERT_TRUE(dots) << dots.error();
    // A title of dots alone is emptied, yet the artist and the separator still make a usable name;
    // without a format the extension is mp3.
    EXPECT_EQ((*dots)["path"], (audio_dir() / "ACDC - .mp3").native());

    // The engine's message reaches the caller unchanged.
    EXPECT_EQ(call(app, {{"action", "download"}, {"song", kSong}, {"url", "fail:HTTP 404"}}), fails("HTTP 404"));
  });
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].url, "https://dl/1");
  // The engine is given the song's original source, although the answer says "local".
  EXPECT_EQ(calls_[0].source, "svc");
  EXPECT_TRUE(calls_[0].resume);
}

TEST_F(FilesDownload, RefusesToWriteThroughALinkAndNeedsAnEngine) {
  fs::create_directories(audio_dir());
  const auto outside = source("target.flac", "keep");
  // The link has the exact name that the download would choose for kSong, so it is met on the way.
  fs::create_symlink(outside, audio_dir() / "ACDC - T.N.T.flac");
  in_app([&](const fw::AppHandle& app) {
    const auto answer = call(app, {{"action", "download"}, {"song", kSong}, {"url", "https://dl/1"}});
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), StartsWith("Refusing to write through a link: "));
  });
  // The link is found before the engine is called, so nothing was fetched or written.
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(test::read_file(outside), "keep");

  engine_.reset();
  in_app([&](const fw::AppHandle& app) {
    // Another title gives another file name, so the planted link cannot cause the refusal, and the
    // missing engine is what gets reported.
    EXPECT_EQ(call(app, {{"action", "download"}, {"song", with(kSong, "title", "x")}, {"url", "u"}}),
              fails("Download engine unavailable"));
  });
}

}  // namespace
}  // namespace melvra::modules
