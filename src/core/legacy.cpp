#include "core/legacy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>

#include "core/fd.h"
#include "core/files.h"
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

// Follows links: a link to a regular file is read, a link to anything else is
// skipped like the thing itself.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `path` for reading when it is a regular file (links followed);
// nothing when there is none, or something else took its place.
std::expected<std::optional<OpenFile>, std::string> open_regular(const fs::path& path) {
  // Non-blocking, so that something swapped in for the file after the
  // caller's check (a FIFO) cannot hold the read up; fstat then skips it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_text(errno));
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

// --- private copies ---------------------------------------------------------

// The private folder of one read, made on first use (".tmp" and six random
// characters in the system's temporary folder, mode 0700) and removed with
// all it holds when the read ends, however it ends.
class Copies {
 public:
  // Copies `source` into the folder as `name` (mode 0600) when it is a
  // regular file; answers whether there was one to copy.
  std::expected<bool, std::string> add(const fs::path& source, const std::string& name) {
    MELVRA_TRY(opened, open_regular(source));
    if (!opened) return false;
    if (!folder_) {
      MELVRA_TRY(made, PrivateTempDir::create(".tmp"));
      folder_.emplace(std::move(made));
    }
    UniqueFd out(::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(os_text(errno));
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
      const ssize_t got = ::read(opened->fd.get(), buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_text(errno));
      }
      MELVRA_TRY_VOID(write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    }
    MELVRA_TRY_VOID(out.close());
    return true;
  }

  fs::path path(const std::string& name) const { return folder_->path() / name; }

 private:
  std::optional<PrivateTempDir> folder_;
};

// --- key-value store file ---------------------------------------------------
//
// The store is an LMDB file: two meta pages, then B-trees of pages. The
// library itself maps the file and trusts every offset in it: a cut file
// faults past the end of the map, a damaged page trips its assertions or
// leads it through a null pointer. So its pages are read here, one at a time
// through pread, each offset, size and page number checked against the page
// and the file before it is used; the library only names the errors.
// Layout of the 64-bit little-endian format.

namespace store {

constexpr std::size_t kPageHeader = 16;  // page number, pad, flags, lower, upper
constexpr std::size_t kMetaEnd = 152;  // the meta record ends with the last page in use and its transaction
constexpr std::size_t kNodeHeader = 8;  // data size (or child page) lo, hi, flags, key size
constexpr std::size_t kRecordSize = 48;  // a tree's record: pad, flags, depth, counts, root
constexpr std::uint32_t kMagic = 0xBEEFC0DE;
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kMinPageSize = 512;
constexpr std::uint32_t kMaxPageSize = 32768;  // page offsets are 16 bits wide
constexpr std::uint64_t kNoPage = ~std::uint64_t{0};
constexpr int kMaxDepth = 32;  // the library's own cursor stack

// Page flags, and the flags of a leaf's entry.
constexpr std::uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kMeta = 0x08, kLeaf2 = 0x20, kSubPage = 0x40;
constexpr std::uint16_t kPageKinds = kBranch | kLeaf | kOverflow | kMeta | kLeaf2 | kSubPage;
constexpr std::uint16_t kBigData = 0x01, kSubData = 0x02, kDupData = 0x04;

template <typename T>
T load(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::unexpected<std::string> failed(int code) { return std::unexpected(std::string(mdb_strerror(code))); }

struct Tree {
  std::uint16_t flags = 0;
  std::uint64_t root = kNoPage;
};

Tree tree_at(const char* record) { return {load<std::uint16_t>(record + 4), load<std::uint64_t>(record + 40)}; }

struct Meta {
  std::uint32_t page_size = 0;
  std::uint64_t last_page = 0;
  std::uint64_t txn = 0;
  Tree main;
};

// One leaf entry: its key, its flags and its data (an overflow value already
// read in).
using Visit = std::function<std::expected<void, std::string>(std::string_view key, std::uint16_t flags,
                                                             std::string_view data)>;

class Reader {
 public:
  // Reads both meta pages and keeps the newer one, as the library does.
  static std::expected<Reader, std::string> open(int fd, std::uint64_t file_size) {
    Reader reader(fd, file_size);
    MELVRA_TRY(first, reader.meta(0, std::nullopt));
    MELVRA_TRY(second, reader.meta(first.page_size, first.page_size));
    const Meta& newer = second.txn > first.txn ? second : first;
    // Every page up to the last one in use must be in the file.
    if (newer.last_page < 1) return failed(MDB_CORRUPTED);
    if (newer.last_page >= file_size / newer.page_size) return failed(MDB_PAGE_NOTFOUND);
    reader.meta_ = newer;
    return reader;
  }

  const Meta& newest() const { return meta_; }

  // Visits every leaf entry of the tree at `root`, in order.
  std::expected<void, std::string> walk(std::uint64_t root, const Visit& visit) {
    if (root == kNoPage) return {};
    return walk(root, 1, visit);
  }

 private:
  Reader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  std::expected<Meta, std::string> meta(std::uint64_t offset, std::optional<std::uint32_t> page_size) {
    std::array<char, kMetaEnd> raw{};
    if (file_size_ < offset + raw.size()) return failed(MDB_INVALID);
    MELVRA_TRY_VOID(read_at(offset, raw.data(), raw.size(), MDB_INVALID));
    if ((load<std::uint16_t>(raw.data() + 10) & kMeta) == 0) return failed(MDB_INVALID);
    if (load<std::uint32_t>(raw.data() + 16) != kMagic) return failed(MDB_INVALID);
    if (load<std::uint32_t>(raw.data() + 20) != kVersion) return failed(MDB_VERSION_MISMATCH);
    // The free pages' record holds the page size in its pad.
    Meta out{load<std::uint32_t>(raw.data() + 40), load<std::uint64_t>(raw.data() + 136),
             load<std::uint64_t>(raw.data() + 144), tree_at(raw.data() + 88)};
    const bool power_of_two = (out.page_size & (out.page_size - 1)) == 0;
    if (!power_of_two || out.page_size < kMinPageSize || out.page_size > kMaxPageSize) return failed(MDB_INVALID);
    if (page_size && out.page_size != *page_size) return failed(MDB_INVALID);
    if (file_size_ < 2 * std::uint64_t{out.page_size}) return failed(MDB_INVALID);
    return out;
  }

  // Reads `size` bytes at `offset`; a short read (the file shrank) is `short_code`.
  std::expected<void, std::string> read_at(std::uint64_t offset, char* out, std::size_t size, int short_code) {
    while (size > 0) {
      const ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_text(errno));
      }
      if (got == 0) return failed(short_code);
      out += got;
      offset += static_cast<std::uint64_t>(got);
      size -= static_cast<std::size_t>(got);
    }
    return {};
  }

  // Reads page `number`; every page read counts against the pages the file
  // holds, so that pages linked from many places (a loop through the tree)
  // end the read instead of repeating it without end.
  std::expected<std::vector<char>, std::string> page(std::uint64_t number) {
    if (number > meta_.last_page) return failed(MDB_PAGE_NOTFOUND);
    MELVRA_TRY_VOID(count_pages(1));
    std::vector<char> bytes(meta_.page_size);
    MELVRA_TRY_VOID(read_at(number * meta_.page_size, bytes.data(), bytes.size(), MDB_PAGE_NOTFOUND));
    return bytes;
  }

  std::expected<void, std::string> count_pages(std::uint64_t count) {
    pages_read_ += count;
    if (pages_read_ > meta_.last_page + 1) return failed(MDB_CORRUPTED);
    return {};
  }

  // The value of an entry kept on overflow pages.
  std::expected<std::string, std::string> overflow(std::uint64_t number, std::uint64_t size) {
    MELVRA_TRY(first, page(number));
    if ((load<std::uint16_t>(first.data() + 10) & kPageKinds) != kOverflow) return failed(MDB_CORRUPTED);
    const std::uint64_t pages = load<std::uint32_t>(first.data() + 12);
    if (pages == 0 || pages - 1 > meta_.last_page - number) return failed(MDB_PAGE_NOTFOUND);
    if (size > pages * meta_.page_size - kPageHeader) return failed(MDB_CORRUPTED);
    MELVRA_TRY_VOID(count_pages(pages - 1));
    std::string value(size, '\0');
    MELVRA_TRY_VOID(read_at(number * meta_.page_size + kPageHeader, value.data(), value.size(), MDB_PAGE_NOTFOUND));
    return value;
  }

  std::expected<void, std::string> walk(std::uint64_t number, int depth, const Visit& visit) {
    if (depth > kMaxDepth) return failed(MDB_CURSOR_FULL);
    MELVRA_TRY(bytes, page(number));
    const char* at = bytes.data();
    const std::size_t page_size = bytes.size();
    const std::uint16_t kind = load<std::uint16_t>(at + 10) & kPageKinds;
    if (kind != kBranch && kind != kLeaf) return failed(MDB_CORRUPTED);
    const std::size_t lower = load<std::uint16_t>(at + 12);
    const std::size_t upper = load<std::uint16_t>(at + 14);
    if (lower < kPageHeader || (lower - kPageHeader) % 2 != 0 || lower > upper || upper > page_size) {
      return failed(MDB_CORRUPTED);
    }
    for (std::size_t slot = kPageHeader; slot < lower; slot += 2) {
      // An entry: its header, then its key, then (in a leaf) its data.
      const std::size_t node = load<std::uint16_t>(at + slot);
      if (node < upper || node + kNodeHeader > page_size) return failed(MDB_CORRUPTED);
      const std::uint16_t low = load<std::uint16_t>(at + node);
      const std::uint16_t high = load<std::uint16_t>(at + node + 2);
      const std::uint16_t flags = load<std::uint16_t>(at + node + 4);
      const std::size_t key_size = load<std::uint16_t>(at + node + 6);
      const std::size_t key_end = node + kNodeHeader + key_size;
      if (key_end > page_size) return failed(MDB_CORRUPTED);
      const std::string_view key(at + node + kNodeHeader, key_size);

      if (kind == kBranch) {
        // The child's page number is spread over the three header words.
        const std::uint64_t child = low | std::uint64_t{high} << 16 | std::uint64_t{flags} << 32;
        MELVRA_TRY_VOID(walk(child, depth + 1, visit));
        continue;
      }
      const std::uint64_t data_size = low | std::uint64_t{high} << 16;
      if ((flags & kBigData) != 0) {
        if (key_end + sizeof(std::uint64_t) > page_size) return failed(MDB_CORRUPTED);
        MELVRA_TRY(value, overflow(load<std::uint64_t>(at + key_end), data_size));
        MELVRA_TRY_VOID(visit(key, flags, value));
      } else {
        if (data_size > page_size - key_end) return failed(MDB_CORRUPTED);
        MELVRA_TRY_VOID(visit(key, flags, std::string_view(at + key_end, data_size)));
      }
    }
    return {};
  }

  int fd_;
  std::uint64_t file_size_;
  Meta meta_;
  std::uint64_t pages_read_ = 0;
};

}  // namespace store

std::expected<void, std::string> read_store_file(const fs::path& file, Maps& maps) {
  if (!is_regular(file)) return {};
  MELVRA_TRY(opened, open_regular(file));
  // An empty file holds no tables.
  if (!opened || opened->size == 0) return {};

  MELVRA_TRY(reader, store::Reader::open(opened->fd.get(), opened->size));
  const store::Tree main = reader.newest().main;
  // The library keeps named tables only in a main tree of unique keys.
  if ((main.flags & (MDB_DUPSORT | MDB_INTEGERKEY)) != 0) return {};

  // The tables' records, found by name in the main tree.
  std::array<std::optional<store::Tree>, kTables.size()> tables;
  MELVRA_TRY_VOID(reader.walk(main.root, [&](std::string_view key, std::uint16_t flags,
                                             std::string_view data) -> std::expected<void, std::string> {
    const auto table = std::find(kTables.begin(), kTables.end(), key);
    if (table == kTables.end()) return {};
    if ((flags & (store::kSubData | store::kDupData)) != store::kSubData) return store::failed(MDB_INCOMPATIBLE);
    if ((flags & store::kBigData) != 0 || data.size() != store::kRecordSize) return store::failed(MDB_CORRUPTED);
    tables[static_cast<std::size_t>(table - kTables.begin())] = store::tree_at(data.data());
    return {};
  }));

  for (std::size_t table = 0; table < kTables.size(); ++table) {
    if (!tables[table]) continue;
    // A table of text keys and text values: one value per key.
    if ((tables[table]->flags & MDB_DUPSORT) != 0) return store::failed(MDB_INCOMPATIBLE);
    MELVRA_TRY_VOID(reader.walk(tables[table]->root, [&](std::string_view key, std::uint16_t flags,
                                                         std::string_view value) -> std::expected<void, std::string> {
      if ((flags & store::kDupData) != 0) return store::failed(MDB_CORRUPTED);
      return insert_legacy_preference(maps[table], key, value);
    }));
  }
  return {};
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

// SQLite's message, which may quote the file's own bytes (a damaged schema):
// the page takes it as a JSON string, so it is made UTF-8.
std::unexpected<std::string> sqlite_failed(sqlite3* db) { return std::unexpected(utf8_lossy(sqlite3_errmsg(db))); }

std::expected<Statement, std::string> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqlite_failed(db);
  }
  return Statement(raw);
}

std::expected<bool, std::string> table_exists(sqlite3* db, const char* name) {
  MELVRA_TRY(statement, prepare(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)"));
  sqlite3_stmt* stmt = statement.get();
  if (sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC) != SQLITE_OK) {
    return sqlite_failed(db);
  }
  if (sqlite3_step(stmt) != SQLITE_ROW) return sqlite_failed(db);
  return sqlite3_column_int(stmt, 0) != 0;
}

std::expected<std::string_view, std::string> text_column(sqlite3_stmt* stmt, int index) {
  const int type = sqlite3_column_type(stmt, index);
  if (type != SQLITE_TEXT) {
    const char* name = sqlite3_column_name(stmt, index);
    return std::unexpected(fmt::format("invalid column type {} at index {}, name {}", column_type_name(type), index,
                                       utf8_lossy(name != nullptr ? name : "")));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  const int size = sqlite3_column_bytes(stmt, index);
  if (text == nullptr) return std::string_view{};
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::expected<void, std::string> read_database_file(const fs::path& file, Copies& copies, Maps& maps) {
  if (!is_regular(file)) return {};
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string& native = absolute.native();
  if (native.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL character"));
  if (!is_valid_utf8(native)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));

  // SQLite gets copies, the write-ahead log beside the database as it lies
  // beside the original, so that it reads what the log holds too while
  // nothing it does (locks, a rebuilt index, a checkpoint) reaches the
  // user's files. The log is copied first: a checkpoint between the two
  // copies then only puts into the database what the copied log still holds.
  const std::string name = file.filename().native();
  fs::path log = file;
  log += "-wal";
  MELVRA_TRY_VOID(copies.add(log, name + "-wal"));
  MELVRA_TRY(copied, copies.add(file, name));
  if (!copied) return {};

  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(copies.path(name).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (opened != SQLITE_OK) {
    if (db) return sqlite_failed(db.get());
    return std::unexpected(std::string(sqlite3_errstr(opened)));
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
      if (step != SQLITE_ROW) return sqlite_failed(db.get());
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
  MELVRA_TRY_VOID(read_store_file(data_dir / "melvra.mdb", maps));
  Copies copies;
  for (const char* name : {"settings.db", "melvra.db"}) MELVRA_TRY_VOID(read_database_file(data_dir / name, copies, maps));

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

}  // namespace melvra::core
