/*
 * Checks how old settings are gathered from an LMDB store, melvra.mdb, and two SQLite files,
 * settings.db and melvra.db, into one JSON answer. Tests write real files with the helpers, run
 * the reader directly or through its command on a runtime, and compare the whole answer or the
 * error text. The fixture points TMPDIR into a temporary home folder. Its checked reads compare
 * snapshots of that home from before and after, so they also show that the files stayed untouched
 * and no copy remained. Table tests that share a home must clear it before each case, or files of
 * one case would feed the next.
 */
#include "core/legacy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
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
  // Taken without following links, so a link is recorded as a link whatever it points to.
  fs::file_type type;
  std::string content;
  fs::file_time_type mtime;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<fs::path, Entry>;

// GoogleTest finds this overload by argument-dependent lookup when snapshots differ. It prints the
// size in place of the content, so two entries that differ just in their bytes look alike in the
// output.
void PrintTo(const Entry& entry, std::ostream* out) {
  *out << "{type " << static_cast<int>(entry.type) << ", " << entry.content.size() << " bytes, mtime "
       << entry.mtime.time_since_epoch().count() << "}";
}

// Records everything below root except the skip folder. The fixture passes its temporary folder as
// skip, since a read may create and remove files there.
Snapshot snapshot(const fs::path& root, const fs::path& skip) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      // The continue alone would leave out the folder's own entry and still descend into it.
      it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status().type();
    Entry entry{type, {}, {}};
    // Only regular files are opened: reading the FIFO that one case creates would block.
    if (type == fs::file_type::regular) entry.content = test::read_file(it->path());
    // For a link the target path is recorded and the time stays at its default, because
    // last_write_time follows links and would throw on the dangling one that a case creates.
    if (type == fs::file_type::symlink) {
      entry.content = fs::read_symlink(it->path()).native();
    } else {
      entry.mtime = fs::last_write_time(it->path());
    }
    out.emplace(it->path(), std::move(entry));
  }
  // The iterator yields what lies below root but not root itself, whose time would give away a
  // file briefly created directly in it.
  out.emplace(root, Entry{fs::file_type::directory, {}, fs::last_write_time(root)});
  return out;
}

// ASSERT leaves just this function, so a caller continues after failed SQL, with the failure
// recorded.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error != nullptr ? error : "";
  // The message belongs to SQLite. It is copied and freed before the ASSERT, which might return
  // early, and freeing a null pointer does nothing.
  sqlite3_free(error);
  ASSERT_EQ(rc, SQLITE_OK) << text << "\n" << sql;
}

// Creates the file if needed and runs the SQL. Closing matters for WAL databases: the last
// connection to close moves the log into the main file and removes it.
void write_db(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, sql);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

// A key-value store file built in `work` (where the library leaves its lock
// file) and copied to `target`. A table named "" goes into the unnamed main
// database.
void write_store(const fs::path& work, const fs::path& target, const StoreTables& tables, unsigned flags = 0) {
  // The file in work outlives this call, and a later call with the same folder adds to the tables
  // already in it.
  fs::create_directories(work);
  const fs::path file = work / "store.mdb";
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // LMDB wants the number of named tables set before the environment is opened.
  ASSERT_EQ(mdb_env_set_maxdbs(env, 8), 0);
  // MDB_NOSUBDIR makes the path the data file itself instead of a folder that holds it.
  ASSERT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  for (const auto& [name, rows] : tables) {
    MDB_dbi dbi = 0;
    // A null name opens the unnamed main database, in which LMDB also keeps the entries for the
    // named tables. The flags apply to each table of the call.
    ASSERT_EQ(mdb_dbi_open(txn, name.empty() ? nullptr : name.c_str(), MDB_CREATE | flags, &dbi), 0);
    for (const auto& [key, value] : rows) {
      // MDB_val has a non-const pointer for both directions of use, but a plain mdb_put just reads
      // through it, so the cast modifies nothing.
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    }
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
  // Copied after commit and close, so the target is complete and gets no lock file beside it.
  fs::copy_file(file, target, fs::copy_options::overwrite_existing);
}

// Keys and values go between single quotes unescaped, so they must not contain one. The columns
// can be replaced: with "key INTEGER" SQLite converts the text '1' to a number, which a failure
// case needs.
std::string settings_table(const Rows& rows, const char* columns = "key TEXT, value TEXT") {
  std::string sql = fmt::format("CREATE TABLE settings({});", columns);
  for (const auto& [key, value] : rows) sql += fmt::format("INSERT INTO settings VALUES('{}', '{}');", key, value);
  return sql;
}

// For the services and integrations tables, whose columns are name and config where settings has
// key and value. The same limit on single quotes applies.
std::string named_table(const char* table, const Rows& rows) {
  std::string sql = fmt::format("CREATE TABLE {}(name TEXT, config TEXT);", table);
  for (const auto& [key, value] : rows) sql += fmt::format("INSERT INTO {} VALUES('{}', '{}');", table, key, value);
  return sql;
}

// Readable failure output for the reader's answers.
std::string shown(const std::expected<json, std::string>& result) {
  return result ? "value " + result->dump() : "error " + result.error();
}

// The answer's full form, with all three groups present even when empty. The answer for finding
// nothing is a plain null instead.
json reply(json settings, json services = json::object(), json integrations = json::object()) {
  return {{"settings", std::move(settings)}, {"services", std::move(services)}, {"integrations", std::move(integrations)}};
}

class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    fs::create_directories(tmp());
    // The environment is shared by the whole process, so the old value is kept for TearDown. An
    // optional tells an unset variable, which has to be unset again, from an empty one.
    if (const char* value = ::getenv("TMPDIR")) saved_tmpdir_ = value;
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1); else ::unsetenv("TMPDIR");
  }

  fs::path data() const { return home_.data_dir(); }
  // Created in SetUp, before the first snapshot. Creating it later would change the home folder's
  // own time and look like a touched file.
  fs::path tmp() const { return home_.path() / "tmp"; }
  // Holds the targets of links placed in the data folder. It lies under the home folder, so the
  // snapshots cover it as well.
  fs::path outside() const { return home_.path() / "outside"; }

  // Builds the store away from the data folder, so just the finished file arrives there, without
  // LMDB's lock file.
  void store(const StoreTables& tables, unsigned flags = 0) {
    write_store(home_.path() / "store-work", data() / "melvra.mdb", tables, flags);
  }

  // The work folder has to go too: LMDB would reopen the old store.mdb, and tables of an earlier
  // case would be copied into the next one.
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
    return checked([this] { return read_legacy_settings_db(data()); });
  }

  // The same through the command, on a runtime's blocking pool.
  std::expected<json, std::string> command_checked() {
    // The runtime is created at the first use and kept for later calls in the same test. A failed
    // creation is returned as the result's error, so the caller's comparison reports it.
    if (!runtime_) {
      auto made = Runtime::create({.workers = 1});
      if (!made) return std::unexpected("no runtime: " + made.error());
      runtime_ = std::move(*made);
    }
    const fs::path home = home_.path();
    // The command is given the home folder, where read_checked passes the data folder itself, so
    // this route also covers finding the data folder.
    HomeResolver resolver = [home]() -> std::expected<fs::path, std::string> { return home; };
    return checked([&] { return runtime_->block_on(read_legacy_preferences_command(runtime_->blocking(), resolver)); });
  }

  std::expected<json, std::string> checked(const std::function<std::expected<json, std::string>()>& read) {
    // Taken after the case has written its files, so a difference can come only from the read.
    const Snapshot before = snapshot(home_.path(), tmp());
    auto result = read();
    // EXPECT and not ASSERT, whose bare return does not compile in a function that returns a
    // value.
    EXPECT_EQ(snapshot(home_.path(), tmp()), before) << "the user's files were touched";
    // The snapshots skip this folder, so it needs a check of its own.
    EXPECT_TRUE(fs::is_empty(tmp())) << "a temporary copy was left behind";
    return result;
  }

  // Declared first and therefore destroyed last, after the runtime whose pool reads below this
  // folder.
  TempHome home_;
  std::optional<std::string> saved_tmpdir_;
  std::unique_ptr<Runtime> runtime_;
};

const std::string kDark = R"({"mode":"dark"})";

TEST_F(LegacyTest, ReadsAndMergesTheSources) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    // Null when no source held a JSON object. One object under a settings key that is not passed
    // on, such as window, is enough for an answer with three empty groups.
    json expected;
  };
  const std::vector<Case> cases = {
      {"no legacy file", [] {}, nullptr},
      {"settings.db: groups renamed, other keys dropped",
       [&] { write_db(data() / "settings.db", settings_table({{"theme", kDark}, {"volume", "0.5"}})); },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"every group; the old name wins over the new one",
       [&] {
         // The new name is inserted before the old one for theme and after it for player. The old
         // name wins both times, so the choice does not depend on the order of the rows.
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
         // A string, an array, null, a number and a boolean: valid JSON, but none is an object, so
         // nothing counts as found and the answer is null.
         write_db(data() / "settings.db",
                  settings_table({{"theme", R"("dark")"}, {"ui", "[1]"}, {"player", "null"}, {"system", "7"}}) +
                      named_table("services", {{"spotify", "true"}}));
       },
       nullptr},
      {"empty tables", [&] { write_db(data() / "settings.db", settings_table({}) + named_table("services", {})); },
       nullptr},
      {"store file wins over settings.db; tables merge",
       [&] {
         // The merge goes key by key: a is in both files and keeps the store's n of 1, while b is
         // only in settings.db and is added with its 3.
         store({{"settings", {{"theme", R"({"from":"store"})"}}}, {"services", {{"a", R"({"n":1})"}}}});
         write_db(data() / "settings.db", settings_table({{"theme", R"({"from":"sqlite"})"}}) +
                                              named_table("services", {{"a", R"({"n":2})"}, {"b", R"({"n":3})"}}));
       },
       reply({{"themeSettings", {{"from", "store"}}}}, {{"a", {{"n", 1}}}, {"b", {{"n", 3}}}})},
      {"a dropped value does not hide a later source's object",
       [&] {
         // The store comes first, but its theme is a string and does not occupy the key, so the
         // object from settings.db can take it.
         store({{"settings", {{"theme", R"("dark")"}}}});
         write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"settings.db wins over melvra.db; the first row wins and later ones are not parsed",
       [&] {
         // Invalid JSON in a row normally ends the read with an error. Success here shows that a
         // row whose key is already taken is passed over before its text is parsed.
         write_db(data() / "settings.db",
                  named_table("services", {{"spotify", R"({"n":1})"}, {"spotify", "not json"}}));
         write_db(data() / "melvra.db",
                  named_table("services", {{"spotify", R"({"n":2})"}, {"yandex", R"({"n":3})"}}) +
                      named_table("integrations", {{"discord", R"({"on":true})"}}));
       },
       reply(json::object(), {{"spotify", {{"n", 1}}}, {"yandex", {{"n", 3}}}}, {{"discord", {{"on", true}}}})},
      {"missing tables are skipped in every source",
       [&] {
         // Each file holds a different table, so each group of the answer comes from another
         // source. The empty object under spotify is still an object and is kept.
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
         // A file of no bytes passes as an empty source, whereas a store cut to 100 bytes ends in
         // MDB_INVALID in the truncation test.
         test::write_file(data() / "melvra.mdb", "");
         write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"a FIFO named melvra.mdb is skipped without blocking",
       [&] {
         // Nothing writes to the FIFO, so an ordinary blocking open for reading would hang the
         // test.
         ASSERT_EQ(::mkfifo((data() / "melvra.mdb").c_str(), 0600), 0);
         write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"links are followed to files, and skipped to anything else",
       [&] {
         // The three names link to a folder, to a database and to a target that does not exist.
         // Just the second is read, and the others count as absent.
         fs::create_directory_symlink(outside(), data() / "melvra.mdb");
         write_db(outside() / "real.db", settings_table({{"theme", kDark}}));
         fs::create_symlink(outside() / "real.db", data() / "settings.db");
         fs::create_symlink(outside() / "missing.db", data() / "melvra.db");
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
      {"a store value larger than a page",
       [&] { store({{"services", {{"big", fmt::format(R"({{"pad":"{}"}})", std::string(10000, 'b'))}}}}); },
       reply(json::object(), {{"big", {{"pad", std::string(10000, 'b')}}}})},
      {"a database in WAL mode",
       [&] {
         // write_db closes the last connection, so the log is already merged and gone, while the
         // file's header still says WAL. Reading a live log has its own test below.
         write_db(data() / "settings.db", "PRAGMA journal_mode=WAL;" + settings_table({{"theme", kDark}}));
       },
       reply({{"themeSettings", {{"mode", "dark"}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    // The expected json converts to a successful result, so both sides are formatted by the same
    // function.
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
  // Column types are not converted: an integer key and a blob value are refused even where they
  // could be read as text, and the index counts from zero. An invalid byte in a store key appears
  // as U+FFFD, which is EF BF BD in UTF-8, so the error text itself stays valid.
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
      {"a damaged schema whose text is not UTF-8",
       [&] {
         write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
         std::string bytes = test::read_file(data() / "settings.db");
         const auto at = bytes.find("CREATE TABLE settings");
         ASSERT_NE(at, std::string::npos);
         // "CREATE " is seven characters long, so this overwrites the five letters of TABLE. Five
         // bytes replace five, which leaves the offsets in the file intact. None of them can occur
         // in UTF-8, so an error that quotes the schema unchanged would fail the check below.
         bytes.replace(at + 7, 5, "\xFF\xFE\xFD\xFC\xFB");
         test::write_file(data() / "settings.db", bytes);
       },
       "malformed database schema (settings)", false},
      {"melvra.db fails after good sources",
       [&] {
         // Both earlier sources are readable, and still the failure of the last one replaces the
         // whole answer: there is no partial result.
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
    EXPECT_TRUE(is_valid_utf8(result.error())) << "the text goes to the page as a JSON string";
    if (c.whole) {
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
  }
}

// A store cut short, as an interrupted copy leaves it: the command answers
// the store's error instead of reading past the end of the file, and the
// user's files stay as they were.
TEST_F(LegacyTest, ATruncatedStoreEndsInTheStoresError) {
  // Each value is 310 bytes, so 60 rows come to 18,600 bytes per table, more than four pages of
  // 4096. The tables therefore spread over several pages, and a cut can remove some of them.
  Rows rows;
  for (int i = 0; i < 60; ++i) rows.emplace_back(fmt::format("key{:03}", i), fmt::format(R"({{"pad":"{}"}})", std::string(300, 'p')));
  const fs::path whole = home_.path() / "store-work" / "whole.mdb";
  write_store(home_.path() / "store-work", whole, {{"settings", rows}, {"services", rows}, {"integrations", rows}});
  const std::string bytes = test::read_file(whole);
  // The largest fixed cut below keeps 24 KiB, so the file has to be longer for each cut to remove
  // something.
  ASSERT_GT(bytes.size(), 32u * 1024);
  test::write_file(data() / "melvra.mdb", bytes);
  // The uncut store is read first, so the errors that follow can be put down to the cut.
  const auto read = command_checked();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->at("services").size(), rows.size());

  const std::string missing_page = "MDB_PAGE_NOTFOUND: Requested page not found";
  const std::string not_a_store = "MDB_INVALID: File is not an LMDB file";
  // The two meta pages take the first 8 KiB, and a file shorter than that is not recognized as a
  // store. From 12 KiB on the meta pages are whole, but they lead to pages that are gone. Losing
  // the very last byte is enough, because a page has to lie in the file completely.
  const struct {
    std::size_t size;
    const std::string& error;
  } cases[] = {
      {12 * 1024, missing_page}, {16 * 1024, missing_page}, {20 * 1024, missing_page}, {24 * 1024, missing_page},
      {bytes.size() - 1, missing_page}, {6 * 1024, not_a_store}, {4 * 1024, not_a_store}, {100, not_a_store},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove_all(data());
    fs::create_directories(data());
    test::write_file(data() / "melvra.mdb", bytes.substr(0, c.size));
    // A good settings.db stands beside the broken store, so a reader that merely skipped the store
    // would answer with a value and fail the comparison.
    write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
    EXPECT_EQ(shown(command_checked()), "error " + c.error);
  }
}

// A store damaged inside: each page is checked before it is used, and the
// read ends in the store's error instead of a fault or an abort.
TEST_F(LegacyTest, ADamagedStoreEndsInTheStoresError) {
  // Each entry holds 7 bytes of key and 34 of value, so 400 of them exceed 16,000 bytes. One
  // 4096-byte page cannot hold that, and the table gets a branch page above its leaves, which the
  // cases need.
  Rows rows;
  for (int i = 0; i < 400; ++i) rows.emplace_back(fmt::format("key{}", 1000 + i), R"({"v":"abcdefghijklmnopqrstuvwxyz"})");
  const fs::path built = home_.path() / "store-work" / "built.mdb";
  write_store(home_.path() / "store-work", built, {{"services", rows}});
  const std::string good = test::read_file(built);
  // LMDB takes its page size from the system when it creates the file, so the offsets below hold
  // where that is 4096.
  constexpr std::size_t kPage = 4096;
  // Reads the low byte first. The casts to unsigned char keep a byte of 0x80 or more from being
  // extended as a negative number.
  const auto u16_at = [](const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  // Writes the low byte first: 0xFFF0 in two bytes becomes F0 FF. The string keeps its length, so
  // the target range has to lie inside it.
  const auto put = [](std::string& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  // The first page of the given kind with more than one entry: a page of the
  // table, not of the main tree.
  const auto page_of_kind = [&](std::uint16_t kind) {
    // Pages 0 and 1 are the meta pages, so the search starts behind them.
    for (std::size_t page = 2; page < good.size() / kPage; ++page) {
      // Offset 10 holds the page's kind and offset 12 the end of its entry table. The header takes
      // 16 bytes and each entry adds a 2-byte offset, so 18 means exactly one entry.
      if (u16_at(good, page * kPage + 10) == kind && u16_at(good, page * kPage + 12) > 18) return page * kPage;
    }
    // ASSERT cannot be used in a lambda that returns a value. The failure is recorded here, and
    // the check ahead of the loop stops the test.
    ADD_FAILURE() << "no such page";
    return std::size_t{0};
  };
  const std::size_t leaf = page_of_kind(0x02);
  const std::size_t branch = page_of_kind(0x01);
  // The entry table starts at offset 16 and gives positions counted from the page's start. A
  // leaf's node opens with four 2-byte numbers: the low and high half of the value's size, the
  // flags and the key's size. The cases damage these at + 0, + 4 and + 6.
  const std::size_t first_node = [&] { return leaf + u16_at(good, leaf + 16); }();
  // LMDB uses the newer of the two meta pages, so damage to the root at + 128 or to the last page
  // number at + 136 has to go into this one to have an effect.
  const std::size_t newer_meta = kPage;  // the second write went to the second meta page

  const std::string corrupted = "MDB_CORRUPTED: Located page was wrong type";
  // A wrong structure gives MDB_CORRUPTED, and a page number outside the file MDB_PAGE_NOTFOUND. A
  // leaf read as a branch takes the value's size, 34, for a child's page number. A value flagged
  // as being on an overflow page has its first eight bytes, here JSON text, read as a page number.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string error;
  } cases[] = {
      {"a leaf marked as a branch", [&](std::string& b) { put(b, leaf + 10, 0x01, 2); }, "MDB_PAGE_NOTFOUND: Requested page not found"},
      {"a leaf marked as an overflow page", [&](std::string& b) { put(b, leaf + 10, 0x04, 2); }, corrupted},
      {"an entry flagged as duplicates", [&](std::string& b) { put(b, first_node + 4, 0x04, 2); }, corrupted},
      {"an entry outside its page", [&](std::string& b) { put(b, leaf + 16, 0xFFF0, 2); }, corrupted},
      {"a key running past its page", [&](std::string& b) { put(b, first_node + 6, 0xFFFF, 2); }, corrupted},
      {"a value running past its page", [&](std::string& b) { put(b, first_node, 0xFFFF, 2); }, corrupted},
      {"a value on an overflow page that is not one",
       [&](std::string& b) { put(b, first_node + 4, 0x01, 2); }, "MDB_PAGE_NOTFOUND: Requested page not found"},
      {"more entries than the page holds", [&](std::string& b) { put(b, leaf + 12, 0xFFFE, 2); }, corrupted},
      {"a branch whose child is itself", [&](std::string& b) {
         // In a branch the node starts with the child's page number, low half first. Pointing it
         // at the branch itself makes a loop, so a descent without a check on it would not end.
         const std::size_t node = branch + u16_at(b, branch + 16);
         put(b, node, branch / kPage, 2);
         put(b, node + 2, 0, 2);
       }, corrupted},
      {"a root past the last page", [&](std::string& b) { put(b, newer_meta + 128, 1000, 8); }, "MDB_PAGE_NOTFOUND: Requested page not found"},
      {"a last page past the file's end", [&](std::string& b) { put(b, newer_meta + 136, 1000, 8); }, "MDB_PAGE_NOTFOUND: Requested page not found"},
      {"a page size that is not a power of two", [&](std::string& b) { put(b, 40, 4000, 4); }, "MDB_INVALID: File is not an LMDB file"},
      {"a page size the format cannot have", [&](std::string& b) { put(b, 40, 65536, 4); }, "MDB_INVALID: File is not an LMDB file"},
      {"meta pages of two page sizes", [&](std::string& b) { put(b, newer_meta + 40, 8192, 4); }, "MDB_INVALID: File is not an LMDB file"},
      {"no meta page", [&](std::string& b) { put(b, 10, 0x02, 2); }, "MDB_INVALID: File is not an LMDB file"},
      {"a later format", [&](std::string& b) { put(b, 20, 2, 4); }, "MDB_VERSION_MISMATCH: Database environment version mismatch"},
  };
  // If no page was found, leaf or branch is 0 and the cases would damage the first meta page
  // instead of the intended one.
  ASSERT_FALSE(testing::Test::HasFailure());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.damage(bytes);
    // Each case starts from the undamaged bytes. Writing a value that was already there would
    // leave a good store and test nothing.
    ASSERT_NE(bytes, good);
    test::write_file(data() / "melvra.mdb", bytes);
    EXPECT_EQ(shown(read_checked()), "error " + c.error);
  }

  // Undamaged, the same store reads whole; a table of duplicate values is
  // not one of text keys and text values.
  test::write_file(data() / "melvra.mdb", good);
  // The expected answer is built from the same rows, so all 400 have to arrive with their values.
  json services = json::object();
  for (const auto& [key, value] : rows) services[key] = json::parse(value);
  EXPECT_EQ(read_checked(), reply(json::object(), services));
  reset();
  // The table holds a single value under its key, so it is refused for its flag and not for any
  // duplicates in it.
  store({{"services", {{"spotify", "{}"}}}}, MDB_DUPSORT);
  EXPECT_EQ(shown(read_checked()), "error MDB_INCOMPATIBLE: Operation and DB incompatible, or DB flags changed");
}

// A value that only the write-ahead log holds, while the writer still has the
// database open, is read as SQLite itself would read it.
TEST_F(LegacyTest, ReadsWhatOnlyTheWriteAheadLogHolds) {
  for (const char* name : {"settings.db", "melvra.db"}) {
    SCOPED_TRACE(name);
    reset();
    const fs::path path = data() / name;
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    // Without automatic checkpoints SQLite does not move the log into the main file while the
    // writer is open. The table is created after the switch to WAL, so it is in the log as well.
    exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + settings_table({}));
    exec(writer, "INSERT INTO settings VALUES('theme', '{\"mode\":\"dark\"}');");
    // Confirms the setup: with an empty log the test would pass without touching what it is about.
    ASSERT_GT(fs::file_size(path.native() + "-wal"), 0u);

    // The writer's log and its shared-memory file lie in the data folder, so the snapshots also
    // show that reading left those two alone.
    EXPECT_EQ(shown(command_checked()), shown(reply({{"themeSettings", {{"mode", "dark"}}}})));
    // Closed only after the read, since closing the last connection would merge the log into the
    // main file.
    EXPECT_EQ(sqlite3_close(writer), SQLITE_OK);
  }
}

TEST_F(LegacyTest, ReadsDatabasesThatAnotherConnectionHoldsLocked) {
  // In DELETE mode an exclusive transaction shuts out other readers, so a plain query on the file
  // would find it busy. In WAL mode readers may go on beside the writer.
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    reset();
    const fs::path path = data() / "settings.db";
    write_db(path, fmt::format("PRAGMA journal_mode={};", mode) + settings_table({{"theme", kDark}}));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // The transaction stays open during the read, so the ui row is pending and must not appear in
    // the answer.
    exec(other, "BEGIN EXCLUSIVE; INSERT INTO settings VALUES('ui', '{\"pending\":true}');");

    // Only what was committed before is seen.
    EXPECT_EQ(read_checked(), reply({{"themeSettings", {{"mode", "dark"}}}}));

    exec(other, "ROLLBACK;");
    sqlite3_close(other);
  }
}

TEST_F(LegacyTest, UnusualDataFolderNames) {
  // In an SQLite file URI an unescaped ? or # would end the path, and %25 would turn into a single
  // %. The folder is found only if the name reaches SQLite unchanged.
  const fs::path odd = home_.path() / "we?ird #1 100%25 x" / "melvra";
  fs::create_directories(odd);
  write_db(odd / "settings.db", settings_table({{"theme", kDark}}));
  EXPECT_EQ(read_legacy_settings_db(odd), reply({{"themeSettings", {{"mode", "dark"}}}}));

  const fs::path not_utf8 = home_.path() / "bad\xFF" "name";
  fs::create_directories(not_utf8);
  write_db(not_utf8 / "settings.db", settings_table({{"theme", kDark}}));
  // The folder holds a readable settings.db, so the error comes from the folder's name alone.
  EXPECT_EQ(read_legacy_settings_db(not_utf8), std::unexpected(std::string("path contains invalid UTF-8 characters")));
}

TEST(InsertLegacyPreferenceTest, KeepsObjectsOnly) {
  // Starts with one entry, so that both replacing a key and adding one can be seen. The map is
  // carried from row to row.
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
    // A value that is dropped still counts as success: only text that cannot be parsed is a
    // failure.
    ASSERT_TRUE(insert_legacy_preference(map, c.key, c.text).has_value());
    if (c.stored) {
      EXPECT_EQ(map.at(c.key), *c.stored);
    } else {
      EXPECT_FALSE(map.contains(c.key));
    }
  }
  // The keys obj, kept and empty. An existing key is overwritten here, so the rule that the first
  // source wins has to be kept before this function is called.
  EXPECT_EQ(map.size(), 3u);
}

TEST(InsertLegacyPreferenceTest, RefusesTextThatIsNotJson) {
  // Besides incomplete text these cover content after a finished object, single quotes, and bad
  // UTF-8 both inside a string and outside any.
  for (const std::string text : {"", "{", "{\"a\":1} trailing", "{'a':1}", "{\"a\":\"\xFF\"}", "\xC3\x28"}) {
    SCOPED_TRACE(text);
    LegacyMap map;
    const auto result = insert_legacy_preference(map, "spotify", text);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Invalid legacy preference spotify: parse error")) << result.error();
    // The parser's message can quote the input it last read, so the last two texts could carry
    // their bad bytes into the error.
    EXPECT_TRUE(is_valid_utf8(result.error())) << "the text goes to the page as a JSON string";
    EXPECT_TRUE(map.empty());
  }
}

TEST_F(LegacyTest, CommandResolvesTheDataFolderAndReadsOnThePool) {
  write_db(data() / "settings.db", settings_table({{"theme", kDark}}));
  auto runtime = Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  // The first dereference opens the result, the second the pointer it holds, so the ASSERT above
  // has to come first.
  Runtime& rt = **runtime;

  const fs::path home = home_.path();
  HomeResolver resolver = [home]() -> std::expected<fs::path, std::string> { return home; };
  EXPECT_EQ(rt.block_on(read_legacy_preferences_command(rt.blocking(), resolver)),
            reply({{"themeSettings", {{"mode", "dark"}}}}));

  // The readable settings.db is still in place, so this shows that a failed lookup of the home
  // folder ends the command with a prefixed error and no answer.
  HomeResolver failing = []() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); };
  EXPECT_EQ(rt.block_on(read_legacy_preferences_command(rt.blocking(), failing)),
            std::unexpected(std::string("failed to get home directory: no home")));
}

}  // namespace
}  // namespace melvra::core
