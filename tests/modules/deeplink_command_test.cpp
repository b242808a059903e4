// The deeplink command and the deep-link dispatcher on the model back end:
// the link kinds and their events, refused links, the URL listener, and
// preset and playlist files read from a temporary folder.
#include "modules/deeplink_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "config/context.h"
#include "core/clock.h"
#include "core/log.h"
#include "framework/model/model_backend.h"
#include "framework/plugins/plugins.h"
#include "modules/deeplinks.h"
#include "support/answer.h"
#include "support/log_capture.h"
#include "support/model_app.h"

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

// The log target under which the deep-link code reports. Both the expected lines built by logged()
// and the filter in take_logged() use it, so lines logged under other targets don't disturb the
// exact comparisons below.
constexpr std::string_view kTarget = "melvra_lib::modules::deeplinks";

// One heard event. Tests build it as Seen{name, payload} and compare whole vectors, so a match
// needs the same names, the same payloads and the same order. A link or a file's text arrives as a
// JSON string, which is why a plain std::string can be given as the payload.
struct Seen {
  std::string name;
  Json payload;
  friend bool operator==(const Seen&, const Seen&) = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen.
// Failed comparisons then show the name and the JSON instead of raw bytes.
void PrintTo(const Seen& seen, std::ostream* out) { *out << seen.name << " " << seen.payload.dump(); }

// A line of the deep links' log target.
test::LogLine logged(log::Level level, std::string text) { return {level, std::string(kTarget), std::move(text)}; }

// Holds what one test needs: a scratch folder, the model back end of its latest run, and the two
// records that the checks read, events and log lines. A test body acts on the app through call(),
// link() or file(), then empties the records with take_events() and take_logged(), so the next
// step starts from nothing.
class Deeplink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at the same time, and the counter separates
    // tests within one process. A file left by one test therefore can't be read by another.
    folder_ = fs::temp_directory_path() / fmt::format("melvra-deeplink-{}-{}", ::getpid(), counter_++);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // One test strips this file of its permissions, and they are given back before the folder is
    // removed. In the other tests the file doesn't exist; the error_code overload turns that into
    // an ignored error instead of an exception.
    fs::permissions(folder_ / "locked.melvrapreset", fs::perms::owner_all, ignored);
    // remove_all deletes symbolic links themselves and doesn't follow them, so the link to
    // /dev/zero goes while the device stays.
    fs::remove_all(folder_, ignored);
  }

  // Runs the app with the program's windows; every "deep-link:" and
  // "file:" event is recorded as native listeners hear it (synchronously).
  int run(const std::function<void(const fw::AppHandle&)>& body) {
    // Kept in a member as well as handed to the app, because main_state() asks the back end
    // directly for the window's state.
    backend_ = std::make_shared<fw::model::ModelBackend>();
    fw::Builder builder;
    return test::run_model_app(builder, config::generated_context(), backend_, body, [this](const fw::AppHandle& app) {
      // An event whose name is missing here goes unrecorded, and a check that nothing was raised
      // would then pass without proving it. A new kind of link needs its event added to this list.
      for (const char* name : {"deep-link:track", "deep-link:playlist", "deep-link:album", "deep-link:artist",
                               "deep-link:oauth", "deep-link:room", "deep-link:profile", "deep-link:gift",
                               "deep-link:preset", "deep-link:share", "file:preset"}) {
        app.listen(name, [this](const fw::Event& event) {
          std::lock_guard lock(mutex_);
          events_.push_back({event.name, event.payload});
        });
      }
      // Connects the opened-URL event to the dispatcher under test. Without this listener,
      // emitting kDeepLinkEvent would reach no deep-link code and the batch test would see neither
      // events nor log lines.
      app.listen(std::string(fw::plugins::kDeepLinkEvent), [app](const fw::Event& event) { on_open_url(app, event); });
    });
  }

  // Runs the command coroutine to its end before returning. As the recording listeners run
  // synchronously, events raised by the command are already in events_ when the answer is
  // compared. An error reply becomes fails(...), so success and refusal can both be checked with
  // EXPECT_EQ.
  static Answer call(const fw::AppHandle& app, Json args) {
    fw::Invoke invoke;
    invoke.command = "deeplink";
    invoke.body = std::move(args);
    auto reply = app.runtime().block_on(deeplink_command(app, std::move(invoke)));
    if (!reply) return fails(reply.error());
    return std::get<Json>(*reply);
  }
  static Answer link(const fw::AppHandle& app, const std::string& url) {
    // The two "action" keys differ in role: the outer one is the name of the command's argument,
    // the inner one is the tag that selects the variant and thereby the fields it requires.
    return call(app, {{"action", {{"action", "handle_deep_link"}, {"url", url}}}});
  }
  static Answer file(const fw::AppHandle& app, std::string_view action, const fs::path& path) {
    return call(app, {{"action", {{"action", action}, {"file_path", path.string()}}}});
  }

  // Takes what was recorded so far.
  std::vector<Seen> take_events() {
    std::lock_guard lock(mutex_);
    // The exchange empties the record while the lock is held. In a table test each row is thus
    // compared with its own events, not with those left by earlier rows.
    return std::exchange(events_, {});
  }
  std::vector<test::LogLine> take_logged() { return log_.take(kTarget); }

  fs::path write(const std::string& name, std::string_view bytes) {
    auto path = folder_ / name;
    // Binary mode keeps line endings as given, which the preset test with "\r\n" relies on. The
    // stream is a temporary, so it is flushed and closed at the end of this statement, before the
    // path is handed to a reader.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fw::model::ModelWindowState main_state(const fw::AppHandle& app) {
    // The state is read on the main thread and comes back by value, so the test compares a
    // snapshot. A window named "main" has to exist, since the pointer and the result are
    // dereferenced unchecked.
    return *app.run_on_main([&] { return backend_->model_window("main")->state(); });
  }

  static inline int counter_ = 0;
  fs::path folder_;
  std::shared_ptr<fw::model::ModelBackend> backend_;
  // Guards events_: the recording listener can run on a runtime thread, as with spawned
  // deliveries, while the test thread takes the list.
  std::mutex mutex_;
  std::vector<Seen> events_;
  test::LogCapture log_;
};

const Json kSuccess = {{"success", true}};

// A free function rather than a coroutine lambda: app, path and ended are parameters, so they live
// in the coroutine frame and don't depend on a closure outliving the suspension. The promise is
// set after the awaited delivery has completed, which lets a test tell "event heard" apart from
// "delivery ended".
core::Task<void> deliver_then_flag(fw::AppHandle app, std::string path, std::shared_ptr<std::promise<void>> ended) {
  auto delivery = deliver_playlist_file(std::move(app), std::move(path));
  co_await std::move(delivery);
  ended->set_value();
}

TEST_F(Deeplink, EachKindOfLinkRaisesItsEventWithTheWholeLink) {
  struct Case {
    std::string url;
    std::string event;
    // The text after the "[net] / " prefix, which the check adds itself.
    std::string log_line;
  };
  // Kinds differ in what they log. A track keeps a marker, so "123?from=share" becomes "123?…",
  // while room, profile and share drop query or fragment entirely: "ABCD?x=1" becomes "ABCD". Room
  // and preset links also lose a repeated kind: "room/room/XY" gives "XY" and "preset/ps/2" gives
  // "2". A "?" after "#" belongs to the fragment, so "1#x?y" gives "1#…" with one marker.
  const Case cases[] = {
      // Logs show a query or fragment only as "?…" or "#…": they may hold
      // tokens. The page still gets the whole link.
      {"melvra://t/123?from=share", "deep-link:track", "track deep link: 123?…"},
      {"melvra://t/1#x?y", "deep-link:track", "track deep link: 1#…"},
      {"melvra://track/a/b", "deep-link:track", "track deep link: a/b"},
      {"melvra://p/5", "deep-link:playlist", "playlist deep link: 5"},
      {"melvra://playlist/", "deep-link:playlist", "playlist deep link: "},
      {"melvra://a/42", "deep-link:album", "album deep link: 42"},
      {"melvra://al/7", "deep-link:album", "album deep link: 7"},
      {"melvra://album/7", "deep-link:album", "album deep link: 7"},
      {"melvra://ar/9", "deep-link:artist", "artist deep link: 9"},
      {"melvra://artist/9?x#y", "deep-link:artist", "artist deep link: 9?…#…"},
      {"melvra://oauth/cb?code=1", "deep-link:oauth", "oauth callback: melvra://oauth/cb?…"},
      {"melvra://oauth/vk#access_token=t&x=?", "deep-link:oauth", "oauth callback: melvra://oauth/vk#…"},
      {"melvra://oauth/yandex", "deep-link:oauth", "oauth callback: melvra://oauth/yandex"},
      {"melvra://j/ABCD?x=1", "deep-link:room", "room code: ABCD"},
      {"melvra://room/room/XY", "deep-link:room", "room code: XY"},
      {"melvra://join/r/Q", "deep-link:room", "room code: Q"},
      {"melvra://r/Z", "deep-link:room", "room code: Z"},
      {"melvra://u/bob", "deep-link:profile", "profile deep link: bob"},
      {"melvra://user/bob?tab=1", "deep-link:profile", "profile deep link: bob"},
      {"melvra://pr/1", "deep-link:profile", "profile deep link: 1"},
      {"melvra://profile/1", "deep-link:profile", "profile deep link: 1"},
      {"melvra://g/CODE", "deep-link:gift", "gift code: CODE"},
      {"melvra://gift/CODE", "deep-link:gift", "gift code: CODE"},
      {"melvra://ps/1", "deep-link:preset", "preset deep link: 1"},
      {"melvra://preset/ps/2", "deep-link:preset", "preset deep link: 2"},
      {"melvra://s/abc", "deep-link:share", "share deep link: abc"},
      {"melvra://s/melvra://oauth/x#access_token=t", "deep-link:share", "share deep link: oauth/x"},
      // Every copy of the scheme text is removed before the kind is read.
      {"melvra://share/melvra://x", "deep-link:share", "share deep link: x"},
      {"melvra://melvra://t/1", "deep-link:track", "track deep link: 1"},
  };
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              for (const auto& c : cases) {
                EXPECT_EQ(link(app, c.url), Answer(kSuccess)) << c.url;
                // ElementsAre demands exactly one event, so a link that matched two kinds, such as
                // "a/" and "al/", would fail here.
                EXPECT_THAT(take_events(), ::testing::ElementsAre(Seen{c.event, c.url})) << c.url;
                EXPECT_THAT(take_logged(), ::testing::ElementsAre(logged(log::Level::info, "[net] / " + c.log_line)))
                    << c.url;
              }
            }),
            kBodyDone);
}

// Every link, of whatever kind and in whatever case, shows scheme, host,
// port and path; a file path is not a link and stays whole.
TEST(DeeplinkLog, LinksShowNoUserQueryOrFragment) {
  // A parsed link is rebuilt, which explains the small changes: the scheme is lower-cased while
  // "OAuth" keeps its case, a leading space disappears and "user:pw@" is dropped. Text with a
  // scheme that doesn't parse, like the unclosed "[oauth", is replaced as a whole so its query
  // can't show. Text without a scheme is returned unchanged, even with "?" and "#" in it.
  const std::pair<std::string, std::string> cases[] = {
      {"melvra://oauth/cb?code=1#f", "melvra://oauth/cb?…#…"},
      {"MELVRA://OAuth/vk#access_token=t", "melvra://OAuth/vk#…"},
      {"melvra://oauth?code=1", "melvra://oauth?…"},
      {"melvra://s/melvra://oauth/x#access_token=t", "melvra://s/melvra://oauth/x#…"},
      {"melvra://track/1?x=2", "melvra://track/1?…"},
      {"https://user:pw@example.com/oauth/?code=1", "https://example.com/oauth/?…"},
      {"melvra:oauth?code=1", "melvra:oauth?…"},
      {"melvra://[oauth?code=1", "<invalid URL>"},
      {" melvra://oauth?code=1", "melvra://oauth?…"},
      {"list.melvraplaylist", "list.melvraplaylist"},
      {"/tmp/a?b#c.melvrapreset", "/tmp/a?b#c.melvrapreset"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(loggable_link(text), shown) << text;
}

TEST_F(Deeplink, RefusedLinksEmitNothing) {
  struct Case {
    std::string url;
    std::string error;
    std::optional<std::string> logged;  // an unknown kind is logged, as logs show links; a foreign scheme is not
  };
  const Case cases[] = {
      {"melvra://track", "Неподдерживаемый deep link: melvra://track", "melvra://track"},
      {"melvra://Track/1", "Неподдерживаемый deep link: melvra://Track/1", "melvra://Track/1"},
      {"melvra://", "Неподдерживаемый deep link: melvra://", "melvra://"},
      {"melvra://artists/1", "Неподдерживаемый deep link: melvra://artists/1", "melvra://artists/1"},
      // Sign-in-like links of no known kind: the page gets the link, the log
      // no token.
      {"melvra://OAuth/vk#access_token=t", "Неподдерживаемый deep link: melvra://OAuth/vk#access_token=t",
       "melvra://OAuth/vk#…"},
      {"melvra://oauth?code=c", "Неподдерживаемый deep link: melvra://oauth?code=c", "melvra://oauth?…"},
      {"MELVRA://track/1", "Неподдерживаемый формат URL: MELVRA://track/1", std::nullopt},
      {"melvra:track/1", "Неподдерживаемый формат URL: melvra:track/1", std::nullopt},
      {"https://example.com/track/1", "Неподдерживаемый формат URL: https://example.com/track/1", std::nullopt},
      {"xmelvra://t/1", "Неподдерживаемый формат URL: xmelvra://t/1", std::nullopt},
      {"", "Неподдерживаемый формат URL: ", std::nullopt},
  };
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              for (const auto& c : cases) {
                EXPECT_EQ(link(app, c.url), fails(c.error)) << c.url;
                EXPECT_TRUE(take_events().empty()) << c.url;
                // Taken once into a variable because taking empties the capture; a second call
                // would find nothing.
                const auto lines = take_logged();
                if (c.logged) {
                  EXPECT_THAT(lines, ::testing::ElementsAre(
                                         logged(log::Level::error, "[net] / invalid deep link format: " + *c.logged)));
                } else {
                  EXPECT_TRUE(lines.empty()) << c.url;
                }
              }
            }),
            kBodyDone);
}

TEST_F(Deeplink, OpenedUrlsAreParsedFirstAndDroppedTogether) {
  struct Case {
    Json payload;
    std::vector<Seen> events;
    std::vector<test::LogLine> logged;
  };
  const auto track = [](std::string url) { return Seen{"deep-link:track", std::move(url)}; };
  const auto error = [](std::string text) { return logged(log::Level::error, "[net] / " + text); };
  const auto info = [](std::string text) { return logged(log::Level::info, "[net] / " + text); };
  // Parsing covers the batch before anything is dispatched: one bad entry, "not a url" or the
  // number 5, drops the valid link beside it without a log line. After that, entries stand alone:
  // a foreign scheme is skipped silently, and a refused link doesn't stop the next, so "p/3" is
  // still delivered. An unknown kind logs two lines, one for the format and one for the processing
  // error; "melvra:track/1" logs just the second. A string payload works if its text is a JSON
  // array.
  const Case cases[] = {
      // The parser lower-cases the scheme, so this passes here but not through the command.
      {Json::array({"MELVRA://track/1"}), {track("melvra://track/1")}, {info("track deep link: 1")}},
      {Json::array({"https://example.com/t/1", "melvra://t/2"}), {track("melvra://t/2")}, {info("track deep link: 2")}},
      {Json::array({"melvra://t/1", "not a url"}), {}, {}},
      {Json::array({"melvra://t/1", 5}), {}, {}},
      {Json("melvra://t/1"), {}, {}},
      {Json::object(), {}, {}},
      {Json("[\"melvra://g/X\"]"), {{"deep-link:gift", "melvra://g/X"}}, {info("gift code: X")}},
      {Json::array({"melvra:track/1", "melvra://nope/1", "melvra://p/3"}),
       {{"deep-link:playlist", "melvra://p/3"}},
       {error("deep link processing error: Неподдерживаемый формат URL: melvra:track/1"),
        error("invalid deep link format: melvra://nope/1"),
        error("deep link processing error: Неподдерживаемый deep link: melvra://nope/1"),
        info("playlist deep link: 3")}},
      {Json::array({"melvra://oauth?code=c", "melvra://OAuth/vk#access_token=t"}),
       {},
       {error("invalid deep link format: melvra://oauth?…"),
        error("deep link processing error: Неподдерживаемый deep link: melvra://oauth?…"),
        error("invalid deep link format: melvra://OAuth/vk#…"),
        error("deep link processing error: Неподдерживаемый deep link: melvra://OAuth/vk#…")}},
  };
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              for (const auto& c : cases) {
                // The listeners run inside emit, so the records are complete when it returns and
                // no waiting is needed.
                ASSERT_TRUE(app.emit(std::string(fw::plugins::kDeepLinkEvent), c.payload));
                EXPECT_EQ(take_events(), c.events) << c.payload.dump();
                EXPECT_EQ(take_logged(), c.logged) << c.payload.dump();
              }
            }),
            kBodyDone);
}

TEST_F(Deeplink, ArgumentsAreReadAsATaggedRecord) {
  const std::string prefix = "invalid args `action` for command `deeplink`: ";
  struct Case {
    Json args;
    // A fragment that has to occur in the message. The prefix is checked separately, so the exact
    // wording in between is left open.
    std::string error_part;
  };
  // The tag is read first and decides which fields count: handle_preset_file with a "url" still
  // lacks "file_path". A bare string in place of the record is a type error, even when it names a
  // valid action.
  const Case cases[] = {
      {Json::object(), "action"},
      {{{"action", {{"action", "open"}, {"url", "melvra://t/1"}}}}, "unknown variant `open`"},
      {{{"action", {{"url", "melvra://t/1"}}}}, "missing field `action`"},
      {{{"action", {{"action", "handle_deep_link"}}}}, "missing field `url`"},
      {{{"action", {{"action", "handle_deep_link"}, {"url", 5}}}}, "invalid type: integer `5`"},
      {{{"action", {{"action", "handle_preset_file"}, {"url", "x.melvrapreset"}}}}, "missing field `file_path`"},
      {{{"action", "handle_deep_link"}}, "invalid type"},
  };
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              for (const auto& c : cases) {
                const auto answer = call(app, c.args);
                ASSERT_FALSE(answer) << c.args.dump();
                EXPECT_THAT(answer.error(), HasSubstr(c.error_part)) << c.args.dump();
                EXPECT_THAT(answer.error(), StartsWith(prefix)) << c.args.dump();
              }
              // Unknown keys are ignored, and the array form is accepted.
              EXPECT_EQ(call(app, {{"action", {{"action", "handle_deep_link"}, {"url", "melvra://t/1"}, {"x", 1}}}}),
                        Answer(kSuccess));
              // In the array form the first element is the tag and the rest are the fields in
              // order.
              EXPECT_EQ(call(app, {{"action", Json::array({"handle_deep_link", "melvra://t/2"})}}), Answer(kSuccess));
              // The events were not taken during the loop above, so a total of two also shows that
              // the refused calls raised none.
              EXPECT_EQ(take_events().size(), 2U);
            }),
            kBodyDone);
}

TEST_F(Deeplink, PresetFileIsAnsweredAndPlaylistFileIsAlsoBroadcast) {
  // Mixes "\r\n", Cyrillic, a symbol and a final newline, so trimming, newline conversion or
  // re-encoding on the way to the answer would show as a difference.
  const std::string preset_text = "{\"bands\":[1,2]}\r\nпресет ✓\n";
  const std::string playlist_text = "{\"tracks\":[\"a\",\"b\"]}";
  const auto preset = write("eq.melvrapreset", preset_text);
  const auto playlist = write("mix.melvraplaylist", playlist_text);
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              // Both bring a hidden main window forward.
              ASSERT_TRUE(app.run_on_main([&] { (void)app.window("main")->hide(); }));
              EXPECT_EQ(file(app, "handle_preset_file", preset), Answer(Json{{"content", preset_text}}));
              // A preset's text goes back to the caller alone; a playlist's text is also raised as
              // an event, as checked further down.
              EXPECT_TRUE(take_events().empty());
              EXPECT_TRUE(main_state(app).visible);
              EXPECT_TRUE(main_state(app).focused);
              EXPECT_EQ(take_logged(),
                        (std::vector{logged(log::Level::info, "[io] / preset file: " + preset.string())}));

              // Hidden again because the preset call has just shown the window; otherwise the
              // visibility check after the playlist call would prove nothing.
              ASSERT_TRUE(app.run_on_main([&] { (void)app.window("main")->hide(); }));
              EXPECT_EQ(file(app, "handle_playlist_file", playlist), Answer(Json{{"content", playlist_text}}));
              EXPECT_EQ(take_events(), (std::vector<Seen>{{"deep-link:playlist", playlist_text}}));
              EXPECT_TRUE(main_state(app).visible);
              EXPECT_EQ(take_logged(),
                        (std::vector{logged(log::Level::info, "[io] / playlist file: " + playlist.string())}));
            }),
            kBodyDone);
}

TEST_F(Deeplink, OnlyReadableFilesOfTheActionsKindAreRead) {
  const auto dir = folder_ / "folder.melvrapreset";
  fs::create_directories(dir);
  const auto fifo = folder_ / "pipe.melvraplaylist";
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // The refusal therefore has to come without such a wait, or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto to_device = folder_ / "zero.melvrapreset";
  // The name has the right extension and the link itself is harmless to inspect, so the type of
  // its target must decide. Reading /dev/zero would have no end.
  fs::create_symlink("/dev/zero", to_device);
  const auto real = write("real.melvrapreset", "ok");
  const auto to_real = folder_ / "link.melvrapreset";
  fs::create_symlink(real, to_real);
  const auto big = write("big.melvraplaylist", "");
  // One byte over the limit is refused, while the file resized to exactly kMaxHandedFileBytes is
  // accepted, so the limit is inclusive. Extending an empty file fills it with zero bytes, which
  // are valid UTF-8, so the file at the limit passes the text check too.
  fs::resize_file(big, kMaxHandedFileBytes + 1);
  const auto at_cap = write("cap.melvrapreset", "");
  fs::resize_file(at_cap, kMaxHandedFileBytes);
  const auto locked = write("locked.melvrapreset", "secret");
  fs::permissions(locked, fs::perms::none);
  const bool root = ::geteuid() == 0;  // root reads the file anyway

  const std::string read_error = "Ошибка чтения файла: ";
  const std::string too_big = fmt::format("{}file is larger than {} bytes", read_error, kMaxHandedFileBytes);
  struct Case {
    std::string action;
    fs::path path;
    std::string error;  // empty: the file is read
  };
  // The extension must be the last one, in lower case, and belong to the action:
  // "upper.MELVRAPRESET" and "a.melvraplaylist.txt" are refused although they exist and can be
  // read. In "caf\xe9" the last byte would begin a three-byte UTF-8 sequence that has no
  // continuation, so the text is invalid. The write() calls create their files while this table is
  // built, before the app starts.
  const Case cases[] = {
      {"handle_preset_file", folder_ / "missing.melvrapreset", read_error + "No such file or directory"},
      {"handle_playlist_file", folder_ / "missing.melvraplaylist", read_error + "No such file or directory"},
      {"handle_preset_file", write("notes.txt", "x"), read_error + "not a .melvrapreset file"},
      {"handle_preset_file", write("upper.MELVRAPRESET", "x"), read_error + "not a .melvrapreset file"},
      {"handle_preset_file", write("list.melvraplaylist", "x"), read_error + "not a .melvrapreset file"},
      {"handle_playlist_file", write("eq2.melvrapreset", "x"), read_error + "not a .melvraplaylist file"},
      {"handle_playlist_file", write("a.melvraplaylist.txt", "x"), read_error + "not a .melvraplaylist file"},
      {"handle_preset_file", dir, read_error + "not a regular file"},
      {"handle_playlist_file", fifo, read_error + "not a regular file"},
      {"handle_preset_file", to_device, read_error + "not a regular file"},
      {"handle_preset_file", to_real, ""},
      {"handle_playlist_file", big, too_big},
      {"handle_preset_file", at_cap, ""},
      {"handle_preset_file", write("latin1.melvrapreset", "caf\xe9"),
       read_error + "stream did not contain valid UTF-8"},
      {"handle_playlist_file", write("empty.melvraplaylist", ""), ""},
      {"handle_preset_file", locked, root ? "" : read_error + "Permission denied"},
  };
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              for (const auto& c : cases) {
                const auto answer = file(app, c.action, c.path);
                if (c.error.empty()) {
                  ASSERT_TRUE(answer) << c.path << ": " << answer.error();
                  // Reads the file again rather than storing the expected text in the table; this
                  // also covers the link, whose content is that of its target.
                  std::ifstream in(c.path, std::ios::binary);
                  const std::string expected{std::istreambuf_iterator<char>(in), {}};
                  EXPECT_EQ(*answer, (Json{{"content", expected}})) << c.path;
                } else {
                  EXPECT_EQ(answer, fails(c.error)) << c.path;
                }
              }
              // Only the one readable playlist was broadcast.
              EXPECT_EQ(take_events(), (std::vector<Seen>{{"deep-link:playlist", ""}}));
            }),
            kBodyDone);
}

TEST_F(Deeplink, StartupFilesArriveInCommandLineOrderAndUnreadableOnesAreSkipped) {
  // This path and the next are deliberately not created on disk. Their events must arrive all the
  // same, which shows that preset files are announced without being opened.
  const auto first = folder_ / "one.melvrapreset";
  const auto second = folder_ / "two.melvrapreset";
  const auto playlist = write("list.melvraplaylist", "[1,2,3]");
  const auto missing = folder_ / "gone.melvraplaylist";
  const auto huge = write("huge.melvraplaylist", "");
  fs::resize_file(huge, kMaxHandedFileBytes + 1);
  core::clock::TestClock clock;
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              std::promise<void> ended;
              app.spawn([&]() -> core::Task<void> {
                // The missing and the oversized playlist come before the readable one, so the test
                // fails if the first unreadable file ends the loop instead of being skipped.
                auto task = emit_deferred_startup_files(app, {first.string(), second.string()},
                                                        {missing.string(), huge.string(), playlist.string()});
                co_await std::move(task);
                ended.set_value();
              });
              // A second after the start, and not before.
              ASSERT_TRUE(clock.wait_until_sleeping(1));
              // The task has to be asleep before time moves, or its second would be counted from a
              // later moment. At 999 ms one sleeper must remain; the next millisecond completes
              // the 1000 and wakes it.
              clock.advance(std::chrono::milliseconds(999));
              EXPECT_EQ(clock.sleeping(), 1U);
              clock.advance(std::chrono::milliseconds(1));
              // Blocks until the spawned task has finished, so the events and log lines compared
              // below are complete.
              ended.get_future().get();
              // Preset files are announced by path, unread; playlists by their text.
              EXPECT_EQ(take_events(), (std::vector<Seen>{{"file:preset", first.string()},
                                                          {"file:preset", second.string()},
                                                          {"deep-link:playlist", "[1,2,3]"}}));
              const auto sent = logged(log::Level::info, "[io] / deferred preset event sent to window");
              // Two lines for the presets and one for the playlist, in that order. The exact
              // comparison also shows that the two skipped playlists leave no line under this
              // target.
              EXPECT_EQ(take_logged(),
                        (std::vector{sent, sent, logged(log::Level::info, "[io] / playlist imported on startup")}));
            }),
            kBodyDone);
}

TEST_F(Deeplink, SecondStartPlaylistStaysClaimedUntilItsDeliveryEnds) {
  const auto playlist = write("shared.melvraplaylist", "text");
  const auto missing = (folder_ / "absent.melvraplaylist").string();
  // Looks into the shared set of claimed paths through with(), the same access the test uses to
  // insert them. A path in the set means that its import is still under way.
  const auto holds = [](const std::string& path) {
    return playlist_imports().with([&](std::set<std::string>& paths) { return paths.contains(path); });
  };
  core::clock::TestClock clock;
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              // An unreadable file is released at once, with no event.
              playlist_imports().with([&](std::set<std::string>& paths) { paths.insert(missing); });
              auto failed = deliver_playlist_file(app, missing);
              // Nobody advances the test clock here, so a failed read that still waited out the
              // two-second hold would keep this call from returning.
              app.runtime().block_on(std::move(failed));
              EXPECT_FALSE(holds(missing));
              EXPECT_TRUE(take_events().empty());

              // A readable one is still claimed when its event is heard, and
              // released when the delivery has ended.
              playlist_imports().with([&](std::set<std::string>& paths) { paths.insert(playlist.string()); });
              // Shared because the listener may be copied and outlives this statement. A promise
              // can be set once, so the listener relies on hearing a single playlist event.
              auto claimed_at_event = std::make_shared<std::promise<bool>>();
              const auto listener =
                  app.listen("deep-link:playlist", [claimed_at_event, holds, path = playlist.string()](
                                                       const fw::Event&) { claimed_at_event->set_value(holds(path)); });
              auto ended = std::make_shared<std::promise<void>>();
              auto delivered = ended->get_future();
              // The lambda is no coroutine: it passes copies on to deliver_then_flag(), whose
              // frame then owns them.
              app.spawn([app, path = playlist.string(), ended] { return deliver_then_flag(app, path, ended); });
              auto heard = claimed_at_event->get_future();
              // This limit is in real time, unlike the test clock, and turns a lost event into a
              // reported failure instead of a hang.
              ASSERT_EQ(heard.wait_for(30s), std::future_status::ready) << "the playlist was never broadcast";
              EXPECT_TRUE(heard.get());
              // Two seconds after the event it is let go, and not before.
              ASSERT_TRUE(clock.wait_until_sleeping(1));
              // At 1999 ms the delivery must still sleep and the path stay claimed; one more
              // millisecond reaches the 2000 and lets the delivery end.
              clock.advance(1999ms);
              EXPECT_EQ(clock.sleeping(), 1U);
              EXPECT_TRUE(holds(playlist.string()));
              clock.advance(1ms);
              ASSERT_EQ(delivered.wait_for(30s), std::future_status::ready) << "the delivery never ended";
              app.unlisten(listener);
              EXPECT_EQ(take_events(), (std::vector<Seen>{{"deep-link:playlist", "text"}}));
              // Checked after the delivery's future is ready, so the release has had its chance to
              // happen and the result doesn't depend on thread timing.
              EXPECT_FALSE(holds(playlist.string()));
            }),
            kBodyDone);
}

}  // namespace
}  // namespace melvra::modules
