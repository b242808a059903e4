#include "core/legacy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>

#include "core/try.h"

namespace melvra::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The three tables, in the order every source is read.
constexpr std::array<const char*, 3> kTables = {"settings", "services", "integrations"};
constexpr std::array<const char*, 3> kSelects = {
    "SELECT key, value FROM settings",
    "SELECT name, config FROM services",
    "SELECT name, config FROM integrations",
};
using Maps = std::array<LegacyMap, kTables.size()>;

struct Rename {
  const char* from;
  const char* to;
};
constexpr std::array<Rename, 5> kRenames = {{
    {"theme", "themeSettings"},
    {"ui", "uiSettings"},
    {"system", "systemSettings"},
    {"hotkeys", "hotkeysSettings"},
    {"player", "playerSettings"},
}};

std::string system_text(int error) { return std::system_category().message(error); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closing reports the last write errors of some file systems.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Follows links: a link to a regular file is read, a link to anything else is
// skipped like the thing itself.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// --- key-value store file ---------------------------------------------------

struct EnvClose {
  void operator()(MDB_env* env) const { mdb_env_close(env); }
};
struct TxnAbort {
  void operator()(MDB_txn* txn) const { mdb_txn_abort(txn); }
};
struct CursorClose {
  void operator()(MDB_cursor* cursor) const { mdb_cursor_close(cursor); }
};

std::expected<void, std::string> read_store_tables(const fs::path& copy, Maps& maps) {
  const auto failed = [](int rc) { return std::unexpected(std::string(mdb_strerror(rc))); };

  MDB_env* raw_env = nullptr;
  if (const int rc = mdb_env_create(&raw_env); rc != 0) return failed(rc);
  std::unique_ptr<MDB_env, EnvClose> env(raw_env);
  if (const int rc = mdb_env_set_maxdbs(env.get(), 8); rc != 0) return failed(rc);
  // No lock file: the copy is private to this read.
  if (const int rc = mdb_env_open(env.get(), copy.c_str(), MDB_RDONLY | MDB_NOSUBDIR | MDB_NOLOCK, 0600); rc != 0) {
    return failed(rc);
  }

  MDB_txn* raw_txn = nullptr;
  if (const int rc = mdb_txn_begin(env.get(), nullptr, MDB_RDONLY, &raw_txn); rc != 0) return failed(rc);
  std::unique_ptr<MDB_txn, TxnAbort> txn(raw_txn);

  for (std::size_t table = 0; table < kTables.size(); ++table) {
    MDB_dbi dbi = 0;
    if (const int rc = mdb_dbi_open(txn.get(), kTables[table], 0, &dbi); rc == MDB_NOTFOUND) {
      continue;
    } else if (rc != 0) {
      return failed(rc);
    }
    MDB_cursor* raw_cursor = nullptr;
    if (const int rc = mdb_cursor_open(txn.get(), dbi, &raw_cursor); rc != 0) return failed(rc);
    std::unique_ptr<MDB_cursor, CursorClose> cursor(raw_cursor);

    MDB_val key{};
    MDB_val value{};
    int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_FIRST);
    for (; rc == 0; rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
      auto inserted = insert_legacy_preference(maps[table],
                                               std::string_view(static_cast<const char*>(key.mv_data), key.mv_size),
                                               std::string_view(static_cast<const char*>(value.mv_data), value.mv_size));
      if (!inserted) return inserted;
    }
    if (rc != MDB_NOTFOUND) return failed(rc);
  }
  return {};
}

std::expected<void, std::string> read_store_file(const fs::path& file, Maps& maps) {
  if (!is_regular(file)) return {};
  // Non-blocking, so that something swapped in for the file after the check
  // (a FIFO) cannot hold the read up; fstat below then skips it.
  FileDescriptor source(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (source.get() < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(system_text(errno));
  }
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return std::unexpected(system_text(errno));
  if (!S_ISREG(info.st_mode)) return {};
  // An empty file holds no tables; the library would try to lay out a new
  // store in it and fail on the read-only copy.
  if (info.st_size == 0) return {};

  // The library maps and may write into the files it opens, so it only ever
  // sees a private copy, which goes away with `copy` on every path out.
  MELVRA_TRY(copy, PrivateTempCopy::from_fd(source.get()));
  source.close();
  return read_store_tables(copy.path(), maps);
}

// --- SQLite files -----------------------------------------------------------

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

std::string_view column_type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
  }
  return "Unknown";
}

// A read-only, immutable URI: SQLite then takes no locks and never looks at
// or creates journal, WAL or shared-memory files beside the database, so a
// file that another process holds locked is still read and nothing is written.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file://";  // empty authority, so a path starting with "//" stays a path
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '/' || byte == '-' || byte == '.' ||
                       byte == '_' || byte == '~';
    if (plain) {
      uri += c;
    } else {
      fmt::format_to(std::back_inserter(uri), "%{:02X}", byte);
    }
  }
  uri += "?mode=ro&immutable=1";
  return uri;
}

std::expected<Statement, std::string> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  return Statement(raw);
}

std::expected<bool, std::string> table_exists(sqlite3* db, const char* name) {
  MELVRA_TRY(statement, prepare(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)"));
  sqlite3_stmt* stmt = statement.get();
  if (sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  if (sqlite3_step(stmt) != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return sqlite3_column_int(stmt, 0) != 0;
}

std::expected<std::string_view, std::string> text_column(sqlite3_stmt* stmt, int index) {
  const int type = sqlite3_column_type(stmt, index);
  if (type != SQLITE_TEXT) {
    const char* name = sqlite3_column_name(stmt, index);
    return std::unexpected(fmt::format("invalid column type {} at index {}, name {}", column_type_name(type), index,
                                       name != nullptr ? name : ""));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  const int size = sqlite3_column_bytes(stmt, index);
  if (text == nullptr) return std::string_view{};
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::expected<void, std::string> read_database_file(const fs::path& file, Maps& maps) {
  if (!is_regular(file)) return {};
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string& native = absolute.native();
  if (native.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL character"));
  if (!is_valid_utf8(native)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));

  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(immutable_uri(native).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (opened != SQLITE_OK) {
    return std::unexpected(std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened)));
  }
  // The schema comes from a file the program did not write this session.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  for (std::size_t table = 0; table < kTables.size(); ++table) {
    MELVRA_TRY(exists, table_exists(db.get(), kTables[table]));
    if (!exists) continue;

    MELVRA_TRY(statement, prepare(db.get(), kSelects[table]));
    sqlite3_stmt* stmt = statement.get();
    for (;;) {
      const int step = sqlite3_step(stmt);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db.get())));
      MELVRA_TRY(key, text_column(stmt, 0));
      MELVRA_TRY(value, text_column(stmt, 1));
      // Earlier sources, and earlier rows, win.
      if (maps[table].contains(std::string(key))) continue;
      auto inserted = insert_legacy_preference(maps[table], key, value);
      if (!inserted) return inserted;
    }
  }
  return {};
}

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
std::string parser_message(const json::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with('[')) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

std::expected<void, std::string> insert_legacy_preference(LegacyMap& map, std::string_view key,
                                                          std::string_view value_text) {
  // The key becomes a JSON object key, which must be UTF-8.
  if (!is_valid_utf8(key)) {
    return std::unexpected(fmt::format("Invalid legacy preference {}: key is not valid UTF-8", utf8_lossy(key)));
  }
  try {
    json value = json::parse(value_text);
    if (value.is_object()) map.insert_or_assign(std::string(key), std::move(value));
    return {};
  } catch (const json::exception& error) {
    // The parser quotes what it read, which may be any bytes.
    return std::unexpected(fmt::format("Invalid legacy preference {}: {}", key, utf8_lossy(parser_message(error))));
  }
}

std::expected<json, std::string> read_legacy_settings_db(const fs::path& data_dir) {
  Maps maps;
  if (auto read = read_store_file(data_dir / "melvra.mdb", maps); !read) return std::unexpected(std::move(read.error()));
  for (const char* name : {"settings.db", "melvra.db"}) {
    if (auto read = read_database_file(data_dir / name, maps); !read) return std::unexpected(std::move(read.error()));
  }

  const bool empty = std::all_of(maps.begin(), maps.end(), [](const LegacyMap& map) { return map.empty(); });
  if (empty) return json(nullptr);

  // Older versions used short names for the settings groups; a value under
  // the old name wins over one already under the new name. Other keys are
  // not carried over.
  const LegacyMap& old_settings = maps[0];
  json settings = json::object();
  for (const auto& [from, to] : kRenames) {
    auto found = old_settings.find(from);
    if (found == old_settings.end()) found = old_settings.find(to);
    if (found != old_settings.end()) settings[to] = found->second;
  }
  json services = json::object();
  for (auto& [key, value] : maps[1]) services[key] = std::move(value);
  json integrations = json::object();
  for (auto& [key, value] : maps[2]) integrations[key] = std::move(value);
  return json{{"settings", std::move(settings)},
              {"services", std::move(services)},
              {"integrations", std::move(integrations)}};
}

Task<std::expected<json, std::string>> read_legacy_preferences_command(BlockingPool& pool, HomeResolver resolve_home) {
  MELVRA_CO_TRY(data_dir, app_data_dir(resolve_home));
  // A named job, not a temporary in the awaited expression: g++ 12 destroys
  // such temporaries twice.
  auto job = [dir = std::move(data_dir)] { return read_legacy_settings_db(dir); };
  MELVRA_CO_TRY(outcome, co_await run_blocking(pool, std::move(job)));
  co_return std::move(outcome);
}

// --- private temporary copies -----------------------------------------------

std::expected<PrivateTempCopy, std::string> PrivateTempCopy::from_fd(int source_fd) {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  std::string pattern = (folder / ".tmpXXXXXX").native();
  // mkostemp creates the file with O_EXCL and mode 0600.
  FileDescriptor target(::mkostemp(pattern.data(), O_CLOEXEC));
  if (target.get() < 0) return std::unexpected(system_text(errno));
  PrivateTempCopy copy{fs::path(pattern)};
  // Stated again, whatever the C library chose: the copy may hold credentials.
  if (::fchmod(target.get(), S_IRUSR | S_IWUSR) != 0) return std::unexpected(system_text(errno));

  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(source_fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    if (!write_all(target.get(), buffer.data(), static_cast<std::size_t>(got))) {
      return std::unexpected(system_text(errno));
    }
  }
  if (target.close() != 0) return std::unexpected(system_text(errno));
  return copy;
}

PrivateTempCopy::PrivateTempCopy(PrivateTempCopy&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateTempCopy::~PrivateTempCopy() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace melvra::core
