#include "core/legacy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sqlite3.h>

#include "support/temp_home.h"

namespace melvra::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempHome;

using Rows = std::vector<std::pair<std::string, std::string>>;
using StoreTables = std::vector<std::pair<std::string, Rows>>;

// What a folder tree looks like, down to every file's bytes and every
// entry's modification time (a file created and removed again still changes
// its folder's time).
struct Entry {
  fs::file_type type;
  std::string content;
  fs::file_time_type mtime;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<fs::path, Entry>;

void PrintTo(const Entry& entry, std::ostream* out) {
  *out << "{type " << static_cast<int>(entry.type) << ", " << entry.content.size() << " bytes, mtime "
       << entry.mtime.time_since_epoch().count() << "}";
}

Snapshot snapshot(const fs::path& root, const fs::path& skip) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status().type();
    Entry entry{type, {}, {}};
    if (type == fs::file_type::regular) entry.content = test::read_file(it->path());
    if (type == fs::file_type::symlink) {
      entry.content = fs::read_symlink(it->path()).native();
    } else {
      entry.mtime = fs::last_write_time(it->path());
    }
    out.emplace(it->path(), std::move(entry));
  }
  out.emplace(root, Entry{fs::file_type::directory, {}, fs::last_write_time(root)});
  return out;
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  ASSERT_EQ(rc, SQLITE_OK) << text << "\n" << sql;
}

void write_db(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, sql);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

// A key-value store file built in `work` (where the library leaves its lock
// file) and copied to `target`. A table named "" goes into the unnamed main
// database.
void write_store(const fs::path& work, const fs::path& target, const StoreTables& tables) {
  fs::create_directories(work);
  const fs::path file = work / "store.mdb";
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_set_maxdbs(env, 8), 0);
  ASSERT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  for (const auto& [name, rows] : tables) {
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_dbi_open(txn, name.empty() ? nullptr : name.c_str(), MDB_CREATE, &dbi), 0);
    for (const auto& [key, value] : rows) {
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    }
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
  fs::copy_file(file, target, fs::copy_options::overwrite_existing);
}

std::string settings_table(const Rows& rows, const char* columns = "key TEXT, value TEXT") {
  std::string sql = fmt::format("CREATE TABLE settings({});", columns);
  for (const auto& [key, value] : rows) sql += fmt::format("INSERT INTO settings VALUES('{}', '{}');", key, value);
  return sql;
}

std::string named_table(const char* table, const Rows& rows) {
  std::string sql = fmt::format("CREATE TABLE {}(name TEXT, config TEXT);", table);
  for (const auto& [key, value] : rows) sql += fmt::format("INSERT INTO {} VALUES('{}', '{}');", table, key, value);
  return sql;
}

// Readable failure output for the reader's answers.
std::string shown(const std::expected<json, std::string>& result) {
  return result ? "value " + result->dump() : "error " + result.error();
}

json reply(json settings, json services = json::object(), json integrations = json::object()) {
  return {{"settings", std::move(settings)}, {"services", std::move(services)}, {"integrations", std::move(integrations)}};
}

class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    fs::create_directories(tmp());
    if (const char* value = ::getenv("TMPDIR")) saved_tmpdir_ = value;
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1); else ::unsetenv("TMPDIR");
  }

  fs::path data() const { return home_.data_dir(); }
  fs::path tmp() const { return home_.path() / "tmp"; }
  fs::path outside() const { return home_.path() / "outside"; }

  void store(const StoreTables& tables) { write_store(home_.path() / "store-work", data() / "melvra.mdb", tables); }

  void reset() {
    fs::remove_all(home_.path() / "store-work");
    fs::remove_all(data());
    fs::remove_all(outside());
    fs::create_directories(data());
    fs::create_directories(outside());
  }

  // Reads the data folder and checks that nothing in the home folder changed
  // and that no temporary copy was left behind.
  std::expected<json, std::string> read_checked() {
    const Snapshot before = snapshot(home_.path(), tmp());
    auto result = read_legacy_settings_db(data());
    EXPECT_EQ(snapshot(home_.path(), tmp()), before) << "the user's files were touched";
    EXPECT_TRUE(fs::is_empty(tmp())) << "a temporary copy was left behind";
    return result;
  }

  TempHome home_;
  std::optional<std::string> saved_tmpdir_;
};

const std::string kDark = R"({"mode":"dark"})";

TEST_F(LegacyTest, ReadsAndMergesTheSources) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    json expected;
  };
  const std::vector<Case> cases = {
      {"no legacy file", [] {}, nullptr},
      {"settings.db: groups renamed, other keys dropped",
       [&] { write_db(data() / "settings.db", settings_table({{"theme", kDark}, {"volume", "0.5"}})); },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"every group; the old name wins over the new one",
       [&] {
         write_db(data() / "settings.db",
                  settings_table({{"themeSettings", R"({"from":"new"})"},
                                  {"theme", R"({"from":"old"})"},
                                  {"uiSettings", R"({"ui":1})"},
                                  {"system", R"({"system":1})"},
                                  {"hotkeys", R"({"hotkeys":1})"},
                                  {"player", R"({"player":1})"},
                                  {"playerSettings", R"({"player":2})"}}));
       },
       reply({{"themeSettings", {{"from", "old"}}},
              {"uiSettings", {{"ui", 1}}},
              {"systemSettings", {{"system", 1}}},
              {"hotkeysSettings", {{"hotkeys", 1}}},
              {"playerSettings", {{"player", 1}}}})},
      {"only other settings keys: not null",
       [&] { write_db(data() / "settings.db", settings_table({{"window", R"({"w":800})"}})); },
       reply(json::object())},
      {"values that are not objects are dropped",
       [&] {
         write_db(data() / "settings.db",
                  settings_table({{"theme", R"("dark")"}, {"ui", "[1]"}, {"player", "null"}, {"system", "7"}}) +
                      named_table("services", {{"spotify", "true"}}));
       },
       nullptr},
      {"empty tables", [&] { write_db(data() / "settings.db", settings_table({}) + named_table("services", {})); },
       nullptr},
      {"store file wins over settings.db; tables merge",
       [&] {
         store({{"settings", {{"theme", R"({"from":"store"})"}}}, {"services", {{"a", R"({"n":1})"}}}});
         write_db(data() / "settings.db", settings_table({{"theme", R"({"from":"sqlite"})"}}) +
                                              named_table("services", {{"a", R"({"n":2})"}, {"b", R"({"n":3})"}}));
       },
       reply({{"themeSettings", {{"from", "store"}}}}, {{"a", {{"n", 1}}}, {"b", {{"n", 3}}}})},
      {"a dropped value does not hide a later source's object",
       [&] {
         store({{"settings", {{"theme", R"("dark")"}}}});
         write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"settings.db wins over melvra.db; the first row wins and later ones are not parsed",
       [&] {
         write_db(data() / "settings.db",
                  named_table("services", {{"spotify", R"({"n":1})"}, {"spotify", "not json"}}));
         write_db(data() / "melvra.db",
                  named_table("services", {{"spotify", R"({"n":2})"}, {"yandex", R"({"n":3})"}}) +
                      named_table("integrations", {{"discord", R"({"on":true})"}}));
       },
       reply(json::object(), {{"spotify", {{"n", 1}}}, {"yandex", {{"n", 3}}}}, {{"discord", {{"on", true}}}})},
      {"missing tables are skipped in every source",
       [&] {
         store({{"integrations", {{"discord", R"({"on":false})"}}}});
         write_db(data() / "settings.db", settings_table({{"ui", R"({"x":1})"}}));
         write_db(data() / "melvra.db", named_table("services", {{"spotify", "{}"}}));
       },
       reply({{"uiSettings", {{"x", 1}}}}, {{"spotify", json::object()}}, {{"discord", {{"on", false}}}})},
      {"folders with the files' names are skipped",
       [&] {
         fs::create_directory(data() / "melvra.mdb");
         fs::create_directory(data() / "settings.db");
         write_db(data() / "melvra.db", settings_table({{"theme", kDark}}));
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"an empty melvra.mdb holds nothing",
       [&] {
         test::write_file(data() / "melvra.mdb", "");
         write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"a FIFO named melvra.mdb is skipped without blocking",
       [&] {
         ASSERT_EQ(::mkfifo((data() / "melvra.mdb").c_str(), 0600), 0);
         write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"links are followed to files, and skipped to anything else",
       [&] {
         fs::create_directory_symlink(outside(), data() / "melvra.mdb");
         write_db(outside() / "real.db", settings_table({{"theme", kDark}}));
         fs::create_symlink(outside() / "real.db", data() / "settings.db");
         fs::create_symlink(outside() / "missing.db", data() / "melvra.db");
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"a database in WAL mode",
       [&] {
         write_db(data() / "settings.db", "PRAGMA journal_mode=WAL;" + settings_table({{"theme", kDark}}));
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    EXPECT_EQ(shown(read_checked()), shown(c.expected));
  }
}

TEST_F(LegacyTest, TheFirstFailureEndsTheRead) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
    bool whole = true;  // false: `error` is the start of the text (a parser message follows)
  };
  const std::vector<Case> cases = {
      {"invalid JSON in a services row",
       [&] { write_db(data() / "settings.db", named_table("services", {{"spotify", "{oops"}})); },
       "Invalid legacy preference spotify: parse error", false},
      {"invalid JSON in the store file",
       [&] { store({{"integrations", {{"discord", "{"}}}}); },
       "Invalid legacy preference discord: parse error", false},
      {"a key that is not UTF-8 in the store file",
       [&] { store({{"settings", {{"th\xFF", "{}"}}}}); },
       "Invalid legacy preference th\xEF\xBF\xBD: key is not valid UTF-8"},
      {"a NULL value",
       [&] { write_db(data() / "settings.db", "CREATE TABLE services(name TEXT, config TEXT);"
                                              "INSERT INTO services VALUES('spotify', NULL);"); },
       "invalid column type Null at index 1, name config"},
      {"a number as key",
       [&] { write_db(data() / "melvra.db", settings_table({{"1", "{}"}}, "key INTEGER, value TEXT")); },
       "invalid column type Integer at index 0, name key"},
      {"a blob as value",
       [&] { write_db(data() / "settings.db", "CREATE TABLE integrations(name TEXT, config BLOB);"
                                              "INSERT INTO integrations VALUES('x', X'7B7D');"); },
       "invalid column type Blob at index 1, name config"},
      {"a table without the expected columns",
       [&] { write_db(data() / "settings.db", "CREATE TABLE settings(k TEXT, v TEXT);"); },
       "no such column: key"},
      {"a corrupt settings.db",
       [&] { test::write_file(data() / "settings.db", std::string(4096, 'x')); },
       "file is not a database"},
      {"a corrupt melvra.mdb",
       [&] { test::write_file(data() / "melvra.mdb", std::string(16384, 'x')); },
       "MDB_INVALID: File is not an LMDB file"},
      {"a store key that is not a table",
       [&] { store({{"", {{"settings", "plain"}}}}); },
       "MDB_INCOMPATIBLE", false},
      {"melvra.db fails after good sources",
       [&] {
         store({{"settings", {{"theme", kDark}}}});
         write_db(data() / "settings.db", settings_table({{"ui", kDark}}));
         test::write_file(data() / "melvra.db", std::string(4096, 'y'));
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    const auto result = read_checked();
    ASSERT_FALSE(result.has_value()) << result->dump();
    if (c.whole) {
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
  }
}

TEST_F(LegacyTest, ReadsDatabasesThatAnotherConnectionHoldsLocked) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    reset();
    const fs::path path = data() / "settings.db";
    write_db(path, fmt::format("PRAGMA journal_mode={};", mode) + settings_table({{"theme", kDark}}));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    exec(other, "BEGIN EXCLUSIVE; INSERT INTO settings VALUES('ui', '{\"pending\":true}');");

    // Only what was committed before is seen.
    EXPECT_EQ(read_checked(), reply({{"themeSettings", {{"mode", "dark"}}}}));

    exec(other, "ROLLBACK;");
    sqlite3_close(other);
  }
}

TEST_F(LegacyTest, UnusualDataFolderNames) {
  const fs::path odd = home_.path() / "we?ird #1 100%25 x" / "melvra";
  fs::create_directories(odd);
  write_db(odd / "settings.db", settings_table({{"theme", kDark}}));
  EXPECT_EQ(read_legacy_settings_db(odd), reply({{"themeSettings", {{"mode", "dark"}}}}));

  const fs::path not_utf8 = home_.path() / "bad\xFF" "name";
  fs::create_directories(not_utf8);
  write_db(not_utf8 / "settings.db", settings_table({{"theme", kDark}}));
  EXPECT_EQ(read_legacy_settings_db(not_utf8), std::unexpected(std::string("path contains invalid UTF-8 characters")));
}

TEST(InsertLegacyPreferenceTest, KeepsObjectsOnly) {
  LegacyMap map{{"kept", json{{"old", true}}}};
  struct Case {
    const char* key;
    std::string text;
    std::optional<json> stored;  // nullopt: the key is not in the map afterwards
  };
  const std::vector<Case> cases = {
      {"obj", R"({"a":[1,2],"b":{"c":null}})", json{{"a", {1, 2}}, {"b", {{"c", nullptr}}}}},
      {"kept", R"({"new":1})", json{{"new", 1}}},  // replaces
      {"empty", "{}", json::object()},
      {"string", R"("text")", std::nullopt},
      {"number", "0.5", std::nullopt},
      {"array", "[{}]", std::nullopt},
      {"null", "null", std::nullopt},
      {"bool", "false", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(insert_legacy_preference(map, c.key, c.text).has_value());
    if (c.stored) {
      EXPECT_EQ(map.at(c.key), *c.stored);
    } else {
      EXPECT_FALSE(map.contains(c.key));
    }
  }
  EXPECT_EQ(map.size(), 3u);
}

TEST(InsertLegacyPreferenceTest, RefusesTextThatIsNotJson) {
  for (const std::string text : {"", "{", "{\"a\":1} trailing", "{'a':1}", "{\"a\":\"\xFF\"}", "\xC3\x28"}) {
    SCOPED_TRACE(text);
    LegacyMap map;
    const auto result = insert_legacy_preference(map, "spotify", text);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Invalid legacy preference spotify: parse error")) << result.error();
    EXPECT_TRUE(is_valid_utf8(result.error())) << "the text goes to the page as a JSON string";
    EXPECT_TRUE(map.empty());
  }
}

TEST_F(LegacyTest, PrivateTempCopyIsOwnerOnlyAndRemoved) {
  const std::string content = std::string(200000, 'z') + "end";
  test::write_file(outside() / "source", content);
  const int fd = ::open((outside() / "source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::path copied;
  {
    const mode_t saved_umask = ::umask(0);  // the copy's mode must not depend on the umask
    auto copy = PrivateTempCopy::from_fd(fd);
    ::umask(saved_umask);
    ::close(fd);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    copied = copy->path();
    EXPECT_EQ(copied.parent_path(), tmp());
    EXPECT_TRUE(copied.filename().native().starts_with(".tmp"));
    EXPECT_EQ(test::read_file(copied), content);
    EXPECT_EQ(fs::status(copied).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    PrivateTempCopy moved(std::move(*copy));
    EXPECT_EQ(moved.path(), copied);
  }
  EXPECT_FALSE(fs::exists(copied));
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(LegacyTest, CommandResolvesTheDataFolderAndReadsOnThePool) {
  write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
  auto runtime = Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  Runtime& rt = **runtime;

  const fs::path home = home_.path();
  HomeResolver resolver = [home]() -> std::expected<fs::path, std::string> { return home; };
  EXPECT_EQ(rt.block_on(read_legacy_preferences_command(rt.blocking(), resolver)),
            reply({{"themeSettings", {{"mode", "dark"}}}}));

  HomeResolver failing = []() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); };
  EXPECT_EQ(rt.block_on(read_legacy_preferences_command(rt.blocking(), failing)),
            std::unexpected(std::string("failed to get home directory: no home")));
}

}  // namespace
}  // namespace melvra::core
