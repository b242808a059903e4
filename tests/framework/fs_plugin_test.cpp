// The file-system plugin on the model back end, with the program's own
// permission data: real files in a temporary home and a folder outside it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "config/permissions.h"
#include "framework/api/app.h"
#include "framework/api/app_core.h"
#include "framework/model/model_backend.h"
#include "framework/plugins/fs.h"
#include "framework/run_within.h"
#include "support/temp_home.h"
#include "support/answer.h"

namespace melvra::fw {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test::Answer;
using test::fails;

// Builds the JSON form that byte commands take and give, so one helper serves for both arguments
// and expected answers. Values are not checked against 0 to 255, which lets a test send 256 and
// look at the refusal. An empty list gives `[]` and not null.
Json bytes(std::initializer_list<int> values) {
  Json out = Json::array();
  for (const int value : values) out.push_back(value);
  return out;
}

// A folder outside the temporary home, next to it under the temp folder.
class OutsideFolder {
 public:
  OutsideFolder() {
    // mkdtemp needs the six trailing X and overwrites them in place, so the pattern is a mutable
    // string that holds the real folder name afterwards.
    std::string pattern = (stdfs::temp_directory_path() / "melvra-outside-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps remove_all from throwing inside a destructor. Symbolic links in
  // the folder are removed as links, without following them.
  ~OutsideFolder() {
    std::error_code ignored;
    stdfs::remove_all(path_, ignored);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Fixture for tests that need a running app. Both folders exist before a test's body starts and go
// after it ends, so a test can lay out files before run() and look at the disk after it. call()
// and drop() dereference `app_`, which is set just while run() is serving, so they belong inside
// the body given to run().
class FsPlugin : public ::testing::Test {
 protected:
  // Builds the app with the fs plugin and runs `body` on a thread of its own
  // while the loop serves; `adjust` may widen the permission tables.
  void run(const std::function<void()>& body, const std::function<void(acl::Tables&)>& adjust = {}) {
    // `auto` makes this a copy, so what `adjust` changes holds for this run alone. It has to
    // happen here, because the tables are const once they are in the context.
    auto tables = config::resolved_tables();
    if (adjust) adjust(tables);
    Context context;
    // The identifier becomes a folder name: the test of the app folders expects its file under
    // `.local/share/test.fs`.
    context.identifier = "test.fs";
    WindowDeclaration main;
    main.label = "main";
    context.windows = {main};
    context.acl = std::make_shared<const acl::Tables>(std::move(tables));
    // Kept in a member as well as handed to build(), because drop() reaches the model window
    // through it.
    backend_ = std::make_shared<model::ModelBackend>();
    Builder builder;
    builder.plugin(plugins::fs());
    // Declared outside the setup callback so that the thread can still be joined after the loop
    // has ended.
    std::thread driver;
    // `app_` is set before the thread starts, so the body can read it without a lock. The body
    // needs its own thread because call() blocks until the loop has answered; on the loop's thread
    // it would wait for itself. A failed ASSERT inside the body returns from the body alone, so
    // exit(0) still follows and the loop ends.
    builder.setup([&](const AppHandle& app) -> Result<> {
      app_ = app;
      driver = std::thread([&body, app] {
        body();
        app.exit(0);
      });
      return {};
    });
    auto app = builder.build(std::move(context), backend_);
    ASSERT_TRUE(app) << app.error();
    // The 0 is the code the driver passes to exit(), so a different result means the run did not
    // end the way the body ends it.
    EXPECT_EQ(test::run_within(*app, 60s), 0);
    // The thread uses `body` by reference and must finish before run() returns. Destroying a
    // std::thread that is still joinable would terminate the program; if setup never started one,
    // joinable() is false and there is nothing to wait for.
    if (driver.joinable()) driver.join();
    app_.reset();
  }

  // An invoke as the page of `window` sends it, answered within 10 s.
  Answer call(std::string command, Json args, std::string window = "main", Origin origin = Origin::app()) {
    // The promise is shared with the resolver so that it outlives this call: after a timeout a
    // late answer still finds a promise to set. The shared pointer also keeps the lambda copyable,
    // which a captured promise would not.
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    Invoke invoke;
    // Adds the plugin prefix, so tests name the bare command: `remove` is sent as
    // `plugin:fs|remove`, the name that the refusals quote.
    invoke.command = "plugin:fs|" + command;
    invoke.body = std::move(args);
    invoke.window = window;
    invoke.webview = window;
    invoke.origin = std::move(origin);
    invoke.resolver = Resolver([answer](Result<Json> result) { answer->set_value(std::move(result)); });
    // The invoke is handed to the main loop while this thread waits on the future below.
    const auto injected =
        app_->run_on_main([&] { static_cast<EngineHost&>(app_->core()).on_invoke(std::move(invoke)); });
    // A failed hand-over becomes an ordinary error answer, so the caller's comparison shows its
    // message at once and does not wait out the 10 s.
    if (!injected) return fails(injected.error());
    // get() alone would block forever if no answer came; the limit turns that into a failed
    // comparison and lets the body go on.
    if (future.wait_for(10s) != std::future_status::ready) return fails("no answer within 10 s");
    return future.get();
  }

  // The drop always lands on window `main`. A failed ASSERT here leaves this helper alone; the
  // body that called it continues.
  void drop(std::vector<std::string> paths) {
    const auto dropped = app_->run_on_main([&] { backend_->model_window("main")->user_drop(std::move(paths)); });
    ASSERT_TRUE(dropped) << dropped.error();
  }

  stdfs::path home() const { return home_.path(); }
  // `relative` must not start with a slash, since joining an absolute path would replace home
  // altogether. Joining does not fold `..` either, so `../../etc` stays spelled out, which the
  // expected refusal messages rely on.
  std::string at_home(std::string_view relative) const { return (home_.path() / relative).string(); }
  std::string outside(std::string_view relative) const { return (outside_.path() / relative).string(); }

  test::TempHome home_;
  OutsideFolder outside_;
  std::optional<AppHandle> app_;
  std::shared_ptr<model::ModelBackend> backend_;
};

// ---------------------------------------------------------------- pure parts

TEST(FsGlob, MatchesComponentWiseWithDotsAndEscapes) {
  using plugins::fs_detail::escape_glob;
  using plugins::fs_detail::glob_matches;
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  const Case cases[] = {
      {"/h", "/h", true},
      {"/h", "/h/a", false},
      {"/h/**", "/h/a/b/c", true},
      {"/h/**", "/h/.hidden/x", true},
      {"/h/**", "/hx/a", false},
      {"/h/*", "/h/a", true},
      {"/h/*", "/h/.dot", true},
      {"/h/*", "/h/a/b", false},
      {"/h/**/z", "/h/z", true},
      {"/h/**/z", "/h/a/b/z", true},
      {"/h/**/z", "/h/a/b/y", false},
      {"/h/a?c", "/h/abc", true},
      {"/h/a?c", "/h/a/c", false},
      {"/h/*.txt", "/h/.txt", true},
      {"/h/[ab]x", "/h/bx", true},
      {"/h/[!ab]x", "/h/bx", false},
      {"/h/[a-c]x", "/h/cx", true},
      {"h/**", "/h/a", false},
      {escape_glob("/h/[x]*?"), "/h/[x]*?", true},
      {escape_glob("/h/[x]*?"), "/h/x", false},
      {escape_glob("/h/[x]*?"), "/h/[x]abc", false},
      {escape_glob("/h/a\\b") + "/**", "/h/a\\b/c", true},
      // A star gives back what a later part needs.
      {"/h/*ab", "/h/aab", true},
      {"/h/*a*b", "/h/xaxab", true},
      {"/h/*a*b", "/h/xaxa", false},
      {"/h/**/a/b", "/h/a/a/b", true},
      {"/h/**/y/**/z", "/h/1/y/y/2/z", true},
      {"/h/**/y/**/z", "/h/1/z/y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches) << c.pattern << " against " << c.path;
  }
}

TEST(FsGlob, NormalisesLexically) {
  using plugins::fs_detail::normalize;
  // The work is on the text alone, so none of these paths need exist. `..` at the root stays at
  // the root, while a relative path keeps what it cannot cancel: in `a/../../b` the first `..`
  // removes `a` and the second remains, giving `../b`. An empty path becomes `.`.
  const std::pair<std::string, std::string> cases[] = {
      {"/h/../etc/passwd", "/etc/passwd"}, {"/h/./a//b/", "/h/a/b"}, {"/..", "/"}, {"/../../x", "/x"},
      {"a/../../b", "../b"},               {"", "."},                {"/", "/"},   {"/h/a/..", "/h"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize(in), out) << in;
}

// ---------------------------------------------------------------- scope

TEST_F(FsPlugin, HomeAndEverythingBelowItPassesAndNothingElse) {
  test::write_file(home() / "a/b/c/deep.txt", "deep");
  test::write_file(home() / ".config/app/dot.txt", "dot");
  test::write_file(outside_.path() / "secret.txt", "secret");
  // Two links lead out of home, one to a folder and one to a file, and a third stays inside.
  // Together they show that the target of a link decides, not the place where the link lies.
  stdfs::create_directory_symlink(outside_.path(), home() / "escape");
  stdfs::create_symlink(outside_.path() / "secret.txt", home() / "alias.txt");
  stdfs::create_symlink(home() / "a/b/c/deep.txt", home() / "inside.txt");
  // This text starts with the home path yet leads to the outside folder, so a plain prefix
  // comparison would wrongly let it pass.
  const std::string dotdot = at_home("../" + outside_.path().filename().string() + "/secret.txt");
  run([&] {
    struct Case {
      std::string name;
      std::string command;
      Json args;
      Answer expected;
    };
    // Refusals quote the path as the caller gave it, not the link's target or the folded form.
    // With a base directory it is the joined path: base 21 and `../../etc` give home followed by
    // `/../../etc`. A relative path without a base is refused. The answer `false` for base 1 means
    // the scope check passed and the entry is just not there.
    const Case cases[] = {
        {"home itself", "exists", {{"path", home().string()}}, Json(true)},
        {"three folders deep", "read_text_file", {{"path", at_home("a/b/c/deep.txt")}}, Json("deep")},
        {"dot-folder", "read_text_file", {{"path", at_home(".config/app/dot.txt")}}, Json("dot")},
        {"link inside home", "read_text_file", {{"path", at_home("inside.txt")}}, Json("deep")},
        {"outside home", "read_text_file", {{"path", outside("secret.txt")}},
         fails("forbidden path: " + outside("secret.txt"))},
        {"dot-dot out of home", "read_text_file", {{"path", dotdot}}, fails("forbidden path: " + dotdot)},
        {"through a linked folder", "read_text_file", {{"path", at_home("escape/secret.txt")}},
         fails("forbidden path: " + at_home("escape/secret.txt"))},
        {"through a linked file", "read_file", {{"path", at_home("alias.txt")}},
         fails("forbidden path: " + at_home("alias.txt"))},
        {"writing through a linked folder", "write_text_file",
         {{"path", at_home("escape/new.txt")}, {"data", "x"}}, fails("forbidden path: " + at_home("escape/new.txt"))},
        {"relative without a base", "exists", {{"path", "a/b"}}, fails("forbidden path: a/b")},
        {"relative to home", "read_text_file", {{"path", "a/b/c/deep.txt"}, {"options", {{"baseDir", 21}}}},
         Json("deep")},
        {"base code unknown", "exists", {{"path", "x"}, {"options", {{"baseDir", 99}}}},
         fails("unknown base directory 99")},
        {"the audio folder, below home", "exists", {{"path", "x"}, {"options", {{"baseDir", 1}}}}, Json(false)},
        {"dot-dot out of a base", "exists", {{"path", "../../etc"}, {"options", {{"baseDir", 21}}}},
         fails("forbidden path: " + at_home("../../etc"))},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.name;

    // The link itself lies in home: acting on it (not its target) is allowed.
    const auto link = call("lstat", {{"path", at_home("escape")}});
    // The result is dereferenced on the next line, so an error has to stop the body here.
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ((*link)["isSymlink"], true);
  });
  // Looks at the disk itself: the refused write must also have left nothing behind the link.
  EXPECT_FALSE(stdfs::exists(outside_.path() / "new.txt"));
}

TEST_F(FsPlugin, AppFoldersResolveUnderTheXdgFoldersOfHome) {
  run([&] {
    // An empty path stands for the base folder itself. `recursive` creates missing parents too,
    // and the folder has to be there before the file is written into it.
    EXPECT_EQ(call("mkdir", {{"path", ""}, {"options", {{"baseDir", 14}, {"recursive", true}}}}), Json(nullptr));
    EXPECT_EQ(call("write_text_file", {{"path", "settings.json"}, {"data", "{}"}, {"options", {{"baseDir", 14}}}}),
              Json(nullptr));
  });
  // Reads the file directly, which pins down where base 14 points: `.local/share` below home, then
  // the identifier set in run().
  EXPECT_EQ(test::read_file(home() / ".local/share/test.fs/settings.json"), "{}");
}

TEST_F(FsPlugin, DroppedPathsAndHandedOverPathsBecomeReachable) {
  test::write_file(outside_.path() / "dropped/deep/er/file.txt", "below");
  test::write_file(outside_.path() / "single.txt", "single");
  test::write_file(outside_.path() / "sibling.txt", "sibling");
  test::write_file(outside_.path() / "picked/direct.txt", "direct");
  test::write_file(outside_.path() / "picked/sub/nested.txt", "nested");
  test::write_file(outside_.path() / "file[1].txt", "brackets");
  test::write_file(outside_.path() / "file1.txt", "no brackets");
  run([&] {
    const std::string deep = outside("dropped/deep/er/file.txt");
    // Refused before the drop, so the success further down can be credited to the drop and to
    // nothing in the granted scope.
    EXPECT_EQ(call("read_text_file", {{"path", deep}}), fails("forbidden path: " + deep));

    // A dropped folder opens itself and everything below it, here a file two folders further down.
    // A dropped file opens that one file, so `sibling.txt` beside it stays forbidden.
    drop({outside("dropped"), outside("single.txt")});
    EXPECT_EQ(call("read_text_file", {{"path", deep}}), Json("below"));
    EXPECT_EQ(call("exists", {{"path", outside("dropped")}}), Json(true));
    EXPECT_EQ(call("read_text_file", {{"path", outside("single.txt")}}), Json("single"));
    EXPECT_EQ(call("read_text_file", {{"path", outside("sibling.txt")}}),
              fails("forbidden path: " + outside("sibling.txt")));
    // Reachable from every window that may read.
    EXPECT_EQ(call("read_text_file", {{"path", deep}}, "miniplayer"), Json("below"));

    // What the dialogs hand over: a folder's direct entries only, and a file
    // whose name holds glob characters as that name alone.
    EXPECT_TRUE(plugins::allow_folder(*app_, outside("picked"), false));
    // Read as a glob, `file[1].txt` would match `file1.txt` and miss the file really named that
    // way. The checks below need both halves: the bracketed name opens, the plain one stays
    // closed.
    EXPECT_TRUE(plugins::allow_file(*app_, outside("file[1].txt")));
    // With `false` as the last argument the grant reaches one level, so `direct.txt` opens while
    // `sub/nested.txt` does not.
    EXPECT_EQ(call("read_text_file", {{"path", outside("picked/direct.txt")}}), Json("direct"));
    EXPECT_EQ(call("read_text_file", {{"path", outside("picked/sub/nested.txt")}}),
              fails("forbidden path: " + outside("picked/sub/nested.txt")));
    EXPECT_EQ(call("read_text_file", {{"path", outside("file[1].txt")}}), Json("brackets"));
    EXPECT_EQ(call("read_text_file", {{"path", outside("file1.txt")}}),
              fails("forbidden path: " + outside("file1.txt")));
  });
}

// The program denies no path; a denied pattern, when there is one, beats
// every allowed one, the user's own included.
TEST_F(FsPlugin, DeniedPatternsWinOverAllowedOnes) {
  test::write_file(home() / "private/key.txt", "key");
  test::write_file(home() / "public.txt", "public");
  const auto deny = [](acl::Tables& tables) {
    // The pattern uses the `$HOME` variable, as the scope data may, and enters the scope before
    // the app is built.
    tables.global_scopes["fs"].deny.push_back({{"path", "$HOME/private/**"}});
    tables.global_scopes["fs"].deny.push_back({{"path", "$NOSUCHFOLDER/**"}});  // skipped, not fatal
  };
  run(
      [&] {
        // Allowing the file succeeds even though it is denied; the refusal comes when the path is
        // used, where the denied pattern outweighs this grant.
        EXPECT_TRUE(plugins::allow_file(*app_, home() / "private/key.txt"));
        EXPECT_EQ(call("read_text_file", {{"path", at_home("private/key.txt")}}),
                  fails("forbidden path: " + at_home("private/key.txt")));
        // Shows that the denial covers the private folder alone and has not closed the rest of
        // home.
        EXPECT_EQ(call("read_text_file", {{"path", at_home("public.txt")}}), Json("public"));
      },
      deny);
}

// ---------------------------------------------------------------- access

TEST_F(FsPlugin, AccessFollowsTheProgramsGrants) {
  // The file must exist, so that the `remove` refused below would have had something to delete.
  test::write_file(home() / "note.txt", "note");
  run([&] {
    const Json write_args = {{"path", at_home("w.txt")}, {"data", "x"}};
    // Grants are held per window and command: `miniplayer` may read text but not write bytes, and
    // `overlay` may make a folder but not remove a file.
    EXPECT_EQ(call("write_file", {{"path", at_home("w.txt")}, {"data", bytes({1})}}, "miniplayer"),
              fails("Command plugin:fs|write_file not allowed by ACL"));
    EXPECT_EQ(call("remove", {{"path", at_home("note.txt")}}, "overlay"),
              fails("Command plugin:fs|remove not allowed by ACL"));
    EXPECT_EQ(call("read_text_file", {{"path", at_home("note.txt")}}, "miniplayer"), Json("note"));
    EXPECT_EQ(call("mkdir", {{"path", at_home("made")}}, "overlay"), Json(nullptr));
    EXPECT_EQ(call("write_text_file", write_args, "auth"), Json(nullptr));
    // Here the invoke comes from a remote origin instead of the app's own, and it is refused as
    // not allowed.
    EXPECT_EQ(call("read_text_file", {{"path", at_home("note.txt")}}, "auth", Origin::remote("https://site.example/")),
              fails("Command plugin:fs|read_text_file not allowed by ACL"));
    EXPECT_EQ(call("watch", {{"path", home().string()}}), fails("Command watch not found"));
    // `size` is refused for want of a grant, whereas `watch` is answered as not found. A later
    // test adds the grant and gets a result.
    EXPECT_EQ(call("size", {{"path", home().string()}}), fails("Command plugin:fs|size not allowed by ACL"));
  });
  // The files themselves confirm the answers: the refused removal deleted nothing and the allowed
  // mkdir took effect.
  EXPECT_TRUE(stdfs::exists(home() / "note.txt"));
  EXPECT_TRUE(stdfs::is_directory(home() / "made"));
}

// ---------------------------------------------------------------- commands

TEST_F(FsPlugin, WholeFileCommands) {
  // Holds two kinds of invalid UTF-8: a byte that can never occur, and a three-byte sequence cut
  // off after two. Each is expected back as one replacement character, `\xef\xbf\xbd`. The literal
  // is split because `b` would otherwise be read as a further hex digit of `\xff`.
  test::write_file(home() / "bad.txt", "a\xff" "b\xe2\x82");
  run([&] {
    const std::string text = at_home("t.txt");
    const std::string bin = at_home("b.bin");
    struct Step {
      std::string command;
      Json args;
      Answer expected;
    };
    // The steps run in order and build on each other. `one\n` plus the appended `two\n` gives the
    // text read back, the refused `createNew` leaves it alone, truncating to 2 bytes leaves `on`,
    // and that is what the copy and then the renamed file contain. A new step must keep the state
    // that later ones expect. 256 is the first integer that no longer fits a byte.
    const Step steps[] = {
        {"write_text_file", {{"path", text}, {"data", "one\n"}}, Json(nullptr)},
        {"write_text_file", {{"path", text}, {"data", "two\n"}, {"options", {{"append", true}}}}, Json(nullptr)},
        {"read_text_file", {{"path", text}}, Json("one\ntwo\n")},
        {"write_text_file", {{"path", text}, {"data", "x"}, {"options", {{"createNew", true}}}},
         fails("failed to open " + text + ": File exists")},
        {"write_text_file", {{"path", at_home("none.txt")}, {"data", "x"}, {"options", {{"create", false}}}},
         fails("failed to open " + at_home("none.txt") + ": No such file or directory")},
        {"write_file", {{"path", bin}, {"data", bytes({0, 1, 127, 255})}}, Json(nullptr)},
        {"read_file", {{"path", bin}}, bytes({0, 1, 127, 255})},
        {"write_file", {{"path", bin}, {"data", bytes({256})}}, fails("invalid value: integer `256`, expected u8")},
        {"write_file", {{"path", bin}, {"data", "text"}},
         fails("invalid type: string \"text\", expected a sequence of bytes")},
        {"read_file", Json::object(), fails("missing field `path`")},
        {"read_file", {{"path", 5}}, fails("invalid type: integer `5`, expected a string")},
        {"read_text_file", {{"path", at_home("bad.txt")}}, Json("a\xef\xbf\xbd" "b\xef\xbf\xbd")},
        {"read_file", {{"path", at_home("missing")}},
         fails("failed to open " + at_home("missing") + ": No such file or directory")},
        {"exists", {{"path", at_home("missing")}}, Json(false)},
        {"truncate", {{"path", text}, {"len", 2}}, Json(nullptr)},
        {"read_text_file", {{"path", text}}, Json("on")},
        {"copy_file", {{"fromPath", text}, {"toPath", at_home("copy.txt")}}, Json(nullptr)},
        {"rename", {{"oldPath", at_home("copy.txt")}, {"newPath", at_home("moved.txt")}}, Json(nullptr)},
        {"read_text_file", {{"path", at_home("moved.txt")}}, Json("on")},
        {"exists", {{"path", at_home("copy.txt")}}, Json(false)},
        {"rename", {{"oldPath", at_home("moved.txt")}, {"newPath", outside("moved.txt")}},
         fails("forbidden path: " + outside("moved.txt"))},
        {"copy_file", {{"fromPath", text}, {"toPath", outside("copy.txt")}},
         fails("forbidden path: " + outside("copy.txt"))},
    };
    for (const auto& step : steps) {
      EXPECT_EQ(call(step.command, step.args), step.expected) << step.command << " " << step.args;
    }
  });
  // A refused rename must neither create the target nor lose the source, so both ends are checked.
  EXPECT_FALSE(stdfs::exists(outside_.path() / "moved.txt"));
  EXPECT_TRUE(stdfs::exists(home() / "moved.txt"));
}

TEST_F(FsPlugin, FolderCommandsAndMetadata) {
  run([&] {
    const std::string tree = at_home("tree");
    // Without `recursive` just the last folder would be made, and its parent `tree/x` does not
    // exist yet.
    EXPECT_EQ(call("mkdir", {{"path", at_home("tree/x/y")}}),
              fails("failed to create " + at_home("tree/x/y") + ": No such file or directory"));
    EXPECT_EQ(call("mkdir", {{"path", at_home("tree/x/y")}, {"options", {{"recursive", true}}}}), Json(nullptr));
    EXPECT_EQ(call("mkdir", {{"path", at_home("tree/x/y")}, {"options", {{"recursive", true}}}}), Json(nullptr))
        << "an existing folder is fine when recursive";
    EXPECT_EQ(call("write_text_file", {{"path", at_home("tree/b.txt")}, {"data", "12345"}}), Json(nullptr));
    EXPECT_EQ(call("write_text_file", {{"path", at_home("tree/x/y/c.txt")}, {"data", "123"}}), Json(nullptr));
    std::error_code made;
    // The error_code overload matters on this thread: an exception leaving the body would
    // terminate the test program.
    stdfs::create_symlink(home() / "tree/b.txt", home() / "tree/a-link", made);
    ASSERT_FALSE(made);

    // The array is compared in order, so the listing must come sorted by name: the entries were
    // created as `x`, `b.txt`, `a-link`. A link is reported as a link alone, not as the file it
    // leads to.
    EXPECT_EQ(call("read_dir", {{"path", tree}}),
              Json::parse(R"([{"name":"a-link","isDirectory":false,"isFile":false,"isSymlink":true},
                              {"name":"b.txt","isDirectory":false,"isFile":true,"isSymlink":false},
                              {"name":"x","isDirectory":true,"isFile":false,"isSymlink":false}])"));

    const auto file = call("stat", {{"path", at_home("tree/b.txt")}});
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ((*file)["isFile"], true);
    EXPECT_EQ((*file)["size"], 5);
    EXPECT_EQ((*file)["readonly"], false);
    EXPECT_EQ((*file)["nlink"], 1);
    EXPECT_TRUE((*file)["mtime"].is_number_integer());
    // Some file systems do not record a creation time, so null is accepted as well.
    EXPECT_TRUE((*file)["birthtime"].is_number_integer() || (*file)["birthtime"].is_null());
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The time is in milliseconds since the epoch. The 60,000 ms of tolerance leaves room for a
    // slow run but would catch a value given in seconds.
    EXPECT_NEAR(static_cast<double>((*file)["mtime"].get<std::int64_t>()), static_cast<double>(now), 60'000.0);
    const auto followed = call("stat", {{"path", at_home("tree/a-link")}});
    const auto link = call("lstat", {{"path", at_home("tree/a-link")}});
    ASSERT_TRUE(followed && link);
    EXPECT_EQ((*followed)["isFile"], true);
    // The same inode number proves that `stat` went through the link to `b.txt`, while `lstat`
    // below describes the link.
    EXPECT_EQ((*followed)["ino"], (*file)["ino"]);
    EXPECT_EQ((*link)["isSymlink"], true);

    // Without `recursive` a folder has to be empty; this one still holds files, and the checks
    // that follow rely on their being untouched.
    EXPECT_EQ(call("remove", {{"path", tree}}),
              fails("failed to remove " + tree + ": Directory not empty"));
    EXPECT_EQ(call("remove", {{"path", at_home("tree/a-link")}}), Json(nullptr)) << "the link, not its target";
    EXPECT_EQ(call("exists", {{"path", at_home("tree/b.txt")}}), Json(true));
    EXPECT_EQ(call("remove", {{"path", tree}, {"options", {{"recursive", true}}}}), Json(nullptr));
    EXPECT_EQ(call("exists", {{"path", tree}}), Json(false));
    // Removing what is already gone is an error, not a silent success.
    EXPECT_EQ(call("remove", {{"path", tree}}), fails("failed to remove " + tree + ": No such file or directory"));
  });
}

TEST_F(FsPlugin, OpenFilesRoundTripThroughResourceIds) {
  run([&] {
    const std::string path = at_home("rid.bin");
    const auto opened =
        call("open", {{"path", path}, {"options", {{"read", true}, {"write", true}, {"create", true}}}});
    ASSERT_TRUE(opened && opened->is_number_unsigned()) << (opened ? opened->dump() : opened.error());
    const auto rid = opened->get<std::uint64_t>();
    // Ids lie above 2 to the power of 32, so they do not fit in 32 bits; they have to be carried
    // as 64-bit values throughout.
    EXPECT_GT(rid, std::uint64_t{1} << 32);
    const Json id = rid;
    // The handle keeps one position for reading and writing. After five bytes it stands at 5, so
    // without the seek back to 0 the next read would find nothing.
    EXPECT_EQ(call("write", {{"rid", id}, {"data", bytes({1, 2, 3, 4, 5})}}), Json(5));
    EXPECT_EQ(call("seek", {{"rid", id}, {"offset", 0}, {"whence", 0}}), Json(0));
    EXPECT_EQ(call("read", {{"rid", id}, {"len", 3}}), bytes({1, 2, 3}));
    // Asking for more than is left gives what there is: the position is 3 of 5, so two bytes come
    // back.
    EXPECT_EQ(call("read", {{"rid", id}, {"len", 10}}), bytes({4, 5}));
    EXPECT_EQ(call("read", {{"rid", id}, {"len", 10}}), Json::array()) << "the end answers nothing";
    // `whence` 2 counts from the end and 1 from the current position, and the answer is the new
    // position: 5 - 2 = 3, then 3 + 1 = 4.
    EXPECT_EQ(call("seek", {{"rid", id}, {"offset", -2}, {"whence", 2}}), Json(3));
    EXPECT_EQ(call("seek", {{"rid", id}, {"offset", 1}, {"whence", 1}}), Json(4));
    EXPECT_EQ(call("seek", {{"rid", id}, {"offset", 0}, {"whence", 3}}), fails("invalid whence 3, expected 0, 1 or 2"));
    auto info = call("fstat", {{"rid", id}});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["size"], 5);
    EXPECT_EQ(call("ftruncate", {{"rid", id}, {"len", 2}}), Json(nullptr));
    info = call("fstat", {{"rid", id}});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["size"], 2);

    EXPECT_TRUE(plugins::close_fs_resource(*app_, rid));
    // Closing reports whether there was something to close, so the second call gives false, and
    // the id is unknown to later commands.
    EXPECT_FALSE(plugins::close_fs_resource(*app_, rid));
    EXPECT_EQ(call("read", {{"rid", id}, {"len", 1}}), fails(fmt::format("no open file with resource id {}", rid)));

    // create empties the file and hands out a second, different id.
    const auto created = call("create", {{"path", path}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_NE(*created, id);
    EXPECT_EQ(call("write", {{"rid", *created}, {"data", bytes({9})}}), Json(1));
    EXPECT_TRUE(plugins::close_fs_resource(*app_, created->get<std::uint64_t>()));
    // The file held two bytes before `create`. Reading back the single 9 shows that it was emptied
    // and not just overwritten from the start.
    EXPECT_EQ(call("read_file", {{"path", path}}), bytes({9}));

    // Open flags that contradict each other, and a read-only handle.
    EXPECT_EQ(call("open", {{"path", path}, {"options", {{"truncate", true}}}}),
              fails("truncate, create and createNew need write or append"));
    const auto reading = call("open", {{"path", path}});
    ASSERT_TRUE(reading) << reading.error();
    // Opening without options gives a handle for reading. The write is refused by the system when
    // it is tried, hence the system's own message.
    const auto refused = call("write", {{"rid", *reading}, {"data", bytes({1})}});
    EXPECT_EQ(refused, fails(fmt::format("failed to write resource {}: Bad file descriptor",
                                         reading->get<std::uint64_t>())));
    // The target does not exist yet, so the scope check has to cover paths about to be created;
    // the look at the disk after the run confirms that nothing was.
    EXPECT_EQ(call("open", {{"path", outside("x")}, {"options", {{"write", true}, {"create", true}}}}),
              fails("forbidden path: " + outside("x")));
  });
  EXPECT_FALSE(stdfs::exists(outside_.path() / "x"));
}

TEST_F(FsPlugin, LineReaderGivesEachLineThenNullAndCloses) {
  // Covers both line endings, a blank line and a last line without a newline.
  test::write_file(home() / "lines.txt", "first\r\nsecond\n\nlast");
  run([&] {
    const auto opened = call("read_text_file_lines", {{"path", at_home("lines.txt")}});
    ASSERT_TRUE(opened) << opened.error();
    const Json& rid = *opened;
    // The blank line answers an empty string and the end answers null, so a reader must test for
    // null to know when to stop.
    for (const Json& expected : {Json("first"), Json("second"), Json(""), Json("last"), Json(nullptr)}) {
      EXPECT_EQ(call("read_text_file_lines_next", {{"rid", rid}}), expected);
    }
    // The null answer also closed the reader, so asking once more finds no such id.
    EXPECT_EQ(call("read_text_file_lines_next", {{"rid", rid}}),
              fails(fmt::format("no open file with resource id {}", rid.get<std::uint64_t>())));
    // A line reader is no open file for the byte commands.
    const auto again = call("read_text_file_lines", {{"path", at_home("lines.txt")}});
    ASSERT_TRUE(again) << again.error();
    // Line readers and open files draw on the same ids, so a mix-up is told apart from an unknown
    // id by its own message.
    EXPECT_EQ(call("read", {{"rid", *again}, {"len", 1}}),
              fails(fmt::format("resource {} is a line reader", again->get<std::uint64_t>())));
  });
}

// `size` and the security-scoped commands have no grant in the program's
// data; with one added they do their work.
TEST_F(FsPlugin, CommandsWithoutAGrantWorkWhenGranted) {
  test::write_file(home() / "sized/a.bin", std::string(100, 'a'));
  test::write_file(home() / "sized/deep/b.bin", std::string(23, 'b'));
  stdfs::create_directories(outside_.path());
  test::write_file(outside_.path() / "big.bin", std::string(1000, 'c'));
  // The link leads to a folder holding 1000 bytes. Following it would raise the total from 100 +
  // 23 = 123 to at least 1123.
  stdfs::create_symlink(outside_.path(), home() / "sized/link");
  const auto grant = [](acl::Tables& tables) {
    for (const char* command : {"size", "start_accessing_security_scoped_resource",
                                "stop_accessing_security_scoped_resource"}) {
      acl::ResolvedEntry entry;
      entry.windows = {"main"};
      // The key is the full command name with its prefix, the same form that call() sends. The
      // entry names window `main`, the one call() uses by default.
      tables.allowed[fmt::format("plugin:fs|{}", command)].push_back(entry);
    }
  };
  run(
      [&] {
        EXPECT_EQ(call("size", {{"path", at_home("sized")}}), Json(123)) << "links are not followed";
        EXPECT_EQ(call("size", {{"path", at_home("sized/a.bin")}}), Json(100));
        EXPECT_EQ(call("start_accessing_security_scoped_resource", {{"path", home().string()}}), Json(nullptr));
        EXPECT_EQ(call("stop_accessing_security_scoped_resource", {{"path", home().string()}}), Json(nullptr));
      },
      grant);
}

}  // namespace
}  // namespace melvra::fw
