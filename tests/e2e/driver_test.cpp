// The program end to end, through the headless driver: each test drives one
// driver process as a page and the user would, through a table of steps.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/identity.h"
#include "support/drive.h"
#include "support/temp_home.h"

namespace melvra {
namespace {

namespace fs = std::filesystem;
using test::Drive;
using test::InvokeOptions;
using test::Json;

Json ok(Json value) { return {{"ok", std::move(value)}}; }
Json err(std::string text) { return {{"err", std::move(text)}}; }

struct InvokeCase {
  const char* command;
  Json args;
  InvokeOptions options;
  Json expected;
};

TEST(Driver, CommandsAnswerThroughTheRealInvokePath) {
  Drive drive;
  const Json ready = drive.wait_ready();
  ASSERT_TRUE(ready["ready"]["stream_port"].is_number_unsigned()) << ready.dump();
  const auto port = ready["ready"]["stream_port"].get<std::uint16_t>();
  EXPECT_GT(port, 0);

  const InvokeOptions remote{.origin = "https://example.com/"};
  const InvokeCase cases[] = {
      {"get_app_version", Json::object(), {}, ok(std::string(config::kVersionText))},
      {"update_variant", Json::object(), {}, ok(nullptr)},
      {"stream", Json::object(), {}, ok({{"port", port}})},
      // Names are matched byte for byte.
      {"nope", Json::object(), {}, err("Command nope not found")},
      {"Get_app_version", Json::object(), {}, err("Command Get_app_version not found")},
      // The program's own commands are for its own pages only.
      {"get_app_version", Json::object(), remote, err("Command get_app_version not allowed by ACL")},
      {"taskbar", Json::object(), {},
       err("invalid args `isPlaying` for command `taskbar`: command taskbar missing required key isPlaying")},
      {"taskbar", {{"isPlaying", "yes"}}, {},
       err("invalid args `isPlaying` for command `taskbar`: invalid type: string \"yes\", expected a boolean")},
      {"taskbar", {{"isPlaying", true}}, {}, ok(nullptr)},
      // The same page, with window, web view and origin written out.
      {"get_app_version", Json::object(), {.window = "main", .webview = "main", .origin = "app"},
       ok(std::string(config::kVersionText))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::outcome(drive.invoke(c.command, c.args, c.options)), c.expected)
        << c.command << " " << c.args.dump();
  }

  // The set-up hook showed the main window.
  const Json windows = drive.inspect("windows");
  ASSERT_TRUE(windows.contains("main")) << windows.dump();
  EXPECT_EQ(windows["main"]["visible"], true);

  // Invokes still in flight when the input ends are answered before the
  // exit, the ones run as tasks included.
  const auto first = drive.next_id();
  drive.send({{"id", first}, {"cmd", "storage"}, {"args", {{"action", "check"}}}});
  drive.send({{"id", first + 1}, {"cmd", "read_legacy_preferences"}});
  drive.send({{"id", first + 2}, {"cmd", "get_app_version"}});
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
  const auto lines = drive.transcript();
  for (auto id = first; id < first + 3; ++id) {
    const bool answered = std::any_of(lines.begin(), lines.end(), [id](const Json& line) {
      return line.value("id", Json()) == Json(id) && (line.contains("ok") || line.contains("err"));
    });
    EXPECT_TRUE(answered) << "invoke " << id << " was not answered before the exit";
  }
}

// A settings database of an older version with one settings row.
void write_settings_db(const fs::path& file, const char* key, const char* value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO settings VALUES (?1, ?2)", -1, &insert, nullptr), SQLITE_OK);
  sqlite3_bind_text(insert, 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, value, -1, SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

// A key-value store of an older version, as a copy cut short after `size`
// bytes leaves it.
void write_cut_store(const fs::path& work, const fs::path& file, std::size_t size) {
  fs::create_directories(work);
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_set_maxdbs(env, 4), 0);
  ASSERT_EQ(mdb_env_open(env, (work / "store.mdb").c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, "services", MDB_CREATE, &dbi), 0);
  std::string value = fmt::format(R"({{"pad":"{}"}})", std::string(300, 'p'));
  for (int i = 0; i < 100; ++i) {
    std::string key = fmt::format("service{:03}", i);
    MDB_val k{key.size(), key.data()};
    MDB_val v{value.size(), value.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
  const std::string whole = test::read_file(work / "store.mdb");
  ASSERT_GT(whole.size(), size);
  test::write_file(file, whole.substr(0, size));
}

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Opens a database in WAL mode and writes one settings row that stays in the
// write-ahead log as long as the connection is open.
std::unique_ptr<sqlite3, DbClose> write_pending_setting(const fs::path& file, const char* key, const char* value) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  const std::string sql = fmt::format(
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE settings(key TEXT, value TEXT);"
      "INSERT INTO settings VALUES('{}', '{}');",
      key, value);
  EXPECT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  return db;
}

bool empty_folder(const fs::path& path) { return fs::is_directory(path) && fs::is_empty(path); }

TEST(Driver, StorageAndOlderSettingsWorkOnTheDataFolder) {
  Drive drive;
  drive.wait_ready();
  const fs::path data = drive.data_dir();
  const fs::path audio = data / "audio";
  const Json check_ok = ok({{"success", true}, {"results", {{{"file", audio.string()}, {"status", "ok"}}}}});
  const Json check_error = ok({{"success", false}, {"results", {{{"file", audio.string()}, {"status", "error"}}}}});
  const std::string bad_action = "invalid args `action` for command `storage`: ";
  std::unique_ptr<sqlite3, DbClose> writer;  // an older version still running

  struct Step {
    const char* what;
    std::function<void()> before;  // done to the files outside the program
    const char* command;
    Json args;
    Json expected;
    std::function<bool()> after;  // what the files look like then
  };
  const Step steps[] = {
      {"check after start", {}, "storage", {{"action", "check"}}, check_ok, [&] { return empty_folder(audio); }},
      {"check after the folder was deleted", [&] { fs::remove_all(audio); }, "storage", {{"action", "check"}},
       check_error, [&] { return !fs::exists(audio); }},
      {"clear on a missing folder", {}, "storage", {{"action", "clear_audio"}}, ok({{"success", true}}),
       [&] { return empty_folder(audio); }},
      {"clear with files inside",
       [&] {
         test::write_file(audio / "track.mp3", "tune");
         test::write_file(audio / "covers" / "cover.png", "png");
       },
       "storage", {{"action", "clear_audio"}}, ok({{"success", true}}), [&] { return empty_folder(audio); }},
      {"check on a file in place of the folder",
       [&] {
         fs::remove(audio);
         test::write_file(audio, "not a folder");
       },
       "storage", {{"action", "check"}}, check_error, [&] { return fs::is_regular_file(audio); }},
      {"clear on a file answers the system's text and leaves it", {}, "storage", {{"action", "clear_audio"}},
       err("Not a directory"), [&] { return test::read_file(audio) == "not a folder"; }},
      {"enum form", [&] { fs::remove(audio); fs::create_directory(audio); }, "storage",
       {{"action", {{"check", nullptr}}}}, check_ok, {}},
      {"upper case", {}, "storage", {{"action", "CHECK"}},
       err(bad_action + "unknown variant `CHECK`, expected `check` or `clear_audio`"), {}},
      {"another text", {}, "storage", {{"action", "clear"}},
       err(bad_action + "unknown variant `clear`, expected `check` or `clear_audio`"), {}},
      {"a number", {}, "storage", {{"action", 5}}, err(bad_action + "invalid type: integer `5`, expected string or map"),
       {}},
      {"no action", {}, "storage", Json::object(), err(bad_action + "command storage missing required key action"), {}},
      {"no older settings", {}, "read_legacy_preferences", Json::object(), ok(nullptr), {}},
      {"older settings database", [&] { write_settings_db(data / "settings.db", "theme", R"({"mode":"dark"})"); },
       "read_legacy_preferences", Json::object(),
       ok({{"settings", {{"themeSettings", {{"mode", "dark"}}}}}, {"services", Json::object()},
           {"integrations", Json::object()}}),
       [&] { return fs::is_regular_file(data / "settings.db"); }},
      {"a key-value store cut short", [&] { write_cut_store(drive.home() / "work", data / "melvra.mdb", 12 * 1024); },
       "read_legacy_preferences", Json::object(), err("MDB_PAGE_NOTFOUND: Requested page not found"),
       [&] { return fs::file_size(data / "melvra.mdb") == 12 * 1024; }},
      {"a value only in the write-ahead log",
       [&] {
         fs::remove(data / "melvra.mdb");
         writer = write_pending_setting(data / "melvra.db", "ui", R"({"zoom":1})");
       },
       "read_legacy_preferences", Json::object(),
       ok({{"settings", {{"themeSettings", {{"mode", "dark"}}}, {"uiSettings", {{"zoom", 1}}}}},
           {"services", Json::object()}, {"integrations", Json::object()}}),
       [&] { return fs::file_size(data / "melvra.db-wal") > 0; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(test::outcome(drive.invoke(step.command, step.args)), step.expected);
    if (step.after) {
      EXPECT_TRUE(step.after());
    }
  }

  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
}

TEST(Driver, AFailingSetUpHookEndsTheProcess) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& home)> prepare;
    // What the crash log holds; nothing when it cannot be written either.
    std::function<std::string(const fs::path& home)> crash_log;
  };
  const Case cases[] = {
      // The data folder's name is taken by a file: that counts as existing,
      // but the audio folder cannot be made inside it, and neither can the
      // crash log.
      {"data folder is a file", [](const fs::path& home) { test::write_file(home / "melvra", "mine"); },
       [](const fs::path&) { return std::string(); }},
      // A dangling link in place of the audio folder: nothing exists there,
      // yet nothing can be created either.
      {"audio folder is a dangling link",
       [](const fs::path& home) {
         fs::create_directories(home / "melvra");
         fs::create_symlink(home / "gone" / "audio", home / "melvra" / "audio");
       },
       [](const fs::path& home) {
         return "Failed to setup app: failed to create directory " + (home / "melvra" / "audio").string() +
                ": File exists\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drive drive({.prepare_home = c.prepare});
    const int status = drive.wait_status();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 101);
    // Ended before it was ready, so no page was ever served.
    EXPECT_TRUE(drive.transcript().empty()) << drive.transcript().size() << " lines";
    const std::string expected_log = c.crash_log(drive.home());
    const fs::path log_file = drive.data_dir() / "crash.log";
    if (expected_log.empty()) {
      EXPECT_EQ(test::read_file(drive.home() / "melvra"), "mine") << "the file in the way is left alone";
    } else {
      const std::string log = test::read_file(log_file);
      EXPECT_NE(log.find("] panic at "), std::string::npos) << log;
      EXPECT_NE(log.find(expected_log), std::string::npos) << log;
      EXPECT_TRUE(fs::is_symlink(drive.data_dir() / "audio"));
    }
  }
}

// The realtime session lives in a module loaded at its first use: a driver
// installed without it starts and serves the rest, and answers the session's
// commands with what is missing and where it was looked for.
TEST(Driver, AMissingModuleIsReportedByTheCommandsThatNeedIt) {
  test::TempHome install;
  const fs::path program = install.path() / "bin" / "melvra-drive";
  fs::create_directories(program.parent_path());
  std::error_code linked;
  fs::create_hard_link(MELVRA_DRIVE_PROGRAM, program, linked);
  if (linked) fs::copy_file(MELVRA_DRIVE_PROGRAM, program);

  Drive drive({.program = program.string()});
  drive.wait_ready();
  const std::string missing = "the module melvra-realtime.so is missing (looked in " +
                              (install.path() / "lib" / "melvra").string() + ", " +
                              program.parent_path().string() + ", ";
  for (const char* command : {"realtime_send", "realtime"}) {
    const Json answer = drive.invoke(command, Json::object(), {.raw = std::vector<std::uint8_t>{8, 1}});
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with(missing)) << answer.dump();
  }
  EXPECT_EQ(drive.invoke("get_app_version"), Json({{"id", 3}, {"ok", std::string(config::kVersionText)}}));
  drive.close_input();
  EXPECT_EQ(drive.wait_exit(), 0);
}

}  // namespace
}  // namespace melvra
