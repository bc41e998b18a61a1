#include "store/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/private_dirs.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

namespace fs = std::filesystem;

// Every statement is idempotent, so the batch runs at every start and keeps existing rows.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS sessions ("
    "  id TEXT PRIMARY KEY,"
    "  started_at TEXT NOT NULL,"
    "  ended_at TEXT"
    ");"
    "CREATE TABLE IF NOT EXISTS messages ("
    "  id TEXT PRIMARY KEY,"
    "  session_id TEXT NOT NULL,"
    "  role TEXT NOT NULL,"
    "  content TEXT NOT NULL,"
    "  created_at TEXT NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS memory ("
    "  key TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL,"
    "  updated_at TEXT NOT NULL"
    ");";

constexpr int kBusyTimeoutMs = 5000;

struct ConnectionCloser {
  // close_v2 defers the close if a statement is still alive instead of leaking the handle.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

class Statement;

// A SQLite failure with its result code, for start-up, which must tell a damaged file from one it
// cannot reach.
struct Failure {
  int code;
  std::string message;
};

// One connection, opened for a single store operation and closed when it ends.
class Connection {
 public:
  // With `keep_log` the connection leaves the write-ahead log as it is when it closes (see
  // keep_log_on_close), from before its first statement on.
  static Expected<Connection, Failure> connect(const fs::path& path, bool keep_log = false) {
    sqlite3* raw = nullptr;
    // NOMUTEX: a connection never leaves the thread that opened it, so SQLite's own per-connection
    // locking is not needed.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Even a failed open usually hands back a handle that carries the message and must be closed.
    ConnectionHandle handle(raw);
    if (rc != SQLITE_OK) {
      return Unexpected{Failure{rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)}};
    }
    Connection connection(std::move(handle));
    if (keep_log) keep_log_on_close(raw, true);
    if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) {
      return Unexpected{connection.failure()};
    }
    // In WAL mode NORMAL syncs at checkpoints only: a commit survives a crash of the program, and a
    // power cut can lose at most the last messages, never corrupt the file.
    if (auto set = connection.execute_batch("PRAGMA synchronous=NORMAL;"); !set) {
      return Unexpected{connection.failure()};
    }
    return connection;
  }

  static Result<Connection> open(const fs::path& path) {
    auto connection = connect(path);
    if (!connection) return fail(QuilloError::sqlite(std::move(connection.error().message)));
    return std::move(*connection);
  }

  Status execute_batch(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
    std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, &sqlite3_free);
    if (rc != SQLITE_OK) {
      return fail(QuilloError::sqlite(message ? message : sqlite3_errmsg(db_.get())));
    }
    return {};
  }

  Result<Statement> prepare(const char* sql);

  QuilloError error() const { return QuilloError::sqlite(sqlite3_errmsg(db_.get())); }
  // The last call's failure with its code; read it before the next call on this connection.
  Failure failure() const {
    return Failure{sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get())};
  }

  // Whether the connection leaves the write-ahead log as it is when it closes. By default SQLite's
  // last close folds the log into the database file and deletes the log and its index, which on a
  // damaged file would rewrite or delete the very bytes that are to be kept.
  static void keep_log_on_close(sqlite3* db, bool keep) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep ? 1 : 0, nullptr);
  }

  // Hands the open connection over, to be kept open beyond this object.
  std::shared_ptr<sqlite3> share() && {
    return std::shared_ptr<sqlite3>(db_.release(), ConnectionCloser{});
  }

 private:
  explicit Connection(ConnectionHandle db) : db_(std::move(db)) {}
  ConnectionHandle db_;
};

// A prepared statement with numbered parameters. Text is bound by copy, so the arguments need not
// outlive the call.
class Statement {
 public:
  Statement(sqlite3* db, StatementHandle stmt) : db_(db), stmt_(std::move(stmt)) {}

  Status bind_text(int index, std::string_view text) {
    return check(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
  }
  Status bind_int64(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_.get(), index, value));
  }

  // True while a row is available, false once the statement is done.
  Result<bool> step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(QuilloError::sqlite(sqlite3_errmsg(db_)));
  }

  std::int64_t column_int64(int index) { return sqlite3_column_int64(stmt_.get(), index); }

  // Reads a column of the current row as UTF-8 text. Other storage classes and bytes that are not
  // UTF-8 (possible when another program wrote the file) are refused instead of passed on.
  Result<std::string> column_text(int index, std::string_view name) {
    const int type = sqlite3_column_type(stmt_.get(), index);
    if (type != SQLITE_TEXT) {
      return fail(QuilloError::sqlite("column `" + std::string(name) + "` holds " +
                                      type_name(type) + ", expected text"));
    }
    const auto* data = sqlite3_column_text(stmt_.get(), index);
    if (data == nullptr) return fail(QuilloError::sqlite(sqlite3_errmsg(db_)));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index));
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(text)) {
      return fail(
          QuilloError::sqlite("column `" + std::string(name) + "` holds text that is not UTF-8"));
    }
    return text;
  }

 private:
  static std::string type_name(int type) {
    switch (type) {
      case SQLITE_INTEGER:
        return "an integer";
      case SQLITE_FLOAT:
        return "a real";
      case SQLITE_BLOB:
        return "a blob";
      case SQLITE_NULL:
        return "null";
      default:
        return "text";
    }
  }

  Status check(int rc) {
    if (rc != SQLITE_OK) return fail(QuilloError::sqlite(sqlite3_errmsg(db_)));
    return {};
  }

  sqlite3* db_;
  StatementHandle stmt_;
};

Result<Statement> Connection::prepare(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
  StatementHandle stmt(raw);
  if (rc != SQLITE_OK) return fail(error());
  return Statement(db_.get(), std::move(stmt));
}

// Returns the error of a failed step from the enclosing function.
#define PEBBLET_TRY(expr)                         \
  do {                                            \
    if (auto try_result = (expr); !try_result) {  \
      return fail(std::move(try_result).error()); \
    }                                             \
  } while (false)

// SQLite's verdict on a file that is there but is no database it can read: not a database at
// all, a damaged header, a file shorter than its header says.
bool is_malformed(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

QuilloError io_error(const std::string& what, int err) {
  return QuilloError::io(what + ": " + QuilloError::from_errno(err).text());
}

// The store holds the user's chat history: its folders are private (core/private_dirs.hpp).
Status create_store_dirs(const fs::path& dir) {
  if (const int err = create_private_dirs(dir); err != 0) {
    return fail(io_error("cannot create the conversation store's folder " + dir.string(), err));
  }
  return {};
}

// Creates a missing database file as an empty file private to the user (0600), which SQLite
// takes for an empty database; its "-wal" and "-shm" files get the same mode from SQLite. A file
// that exists keeps its mode. Failures are left to SQLite, which reports them in its words.
void create_private_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Renames without ever replacing a file at the new name (an earlier damaged copy). Returns 0 or
// the errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: check first, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

bool name_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves a damaged database file and its companions ("-wal", "-shm", "-journal") to
// "<file>.damaged-<UTC time>" (and that name's companions, so that SQLite's tools open the copy
// as it was), with "-2", "-3", ... added when that name is taken. Nothing is deleted or
// overwritten. Returns the new name, or none when another process moved the file away first, or
// the errno of the failure.
Expected<std::optional<fs::path>, int> move_aside(const fs::path& path) {
  constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};
  const std::string base =
      path.string() + ".damaged-" + compact_utc(std::chrono::system_clock::now());
  for (int n = 1; n <= 100; ++n) {
    const fs::path kept = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    bool taken = name_taken(kept);
    for (const char* suffix : kCompanions) taken = taken || name_taken(with_suffix(kept, suffix));
    if (taken) continue;
    // The companions first: a log left beside the fresh store would be replayed into it.
    for (const char* suffix : kCompanions) {
      const int err = rename_no_replace(with_suffix(path, suffix), with_suffix(kept, suffix));
      if (err != 0 && err != ENOENT) return Unexpected{err};
    }
    const int err = rename_no_replace(path, kept);
    if (err == ENOENT) return std::optional<fs::path>();
    if (err != 0) return Unexpected{err};
    return std::optional<fs::path>(kept);
  }
  return Unexpected{EEXIST};
}

// What to do about a store that cannot be opened, by the failure's cause.
std::string remedy(const fs::path& path, int code) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return "a folder stands in its place: move that folder away, then restart Pebblet";
  }
  switch (code & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "make the file and its folder readable and writable for this user, then restart "
             "Pebblet";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "another program holds it locked: close that program, then restart Pebblet";
    case SQLITE_FULL:
      return "the disk is full: free some space, then restart Pebblet";
    default:
      return "check the file and the disk it is on, then restart Pebblet";
  }
}

QuilloError cannot_open(const fs::path& path, const Failure& failure) {
  return QuilloError::sqlite("cannot open the conversation store " + path.string() + ": " +
                             failure.message + "; " + remedy(path, failure.code));
}

// Damage inside the file (pages overwritten past a sound header) shows only when a statement
// reaches those pages, which would make every later store operation fail "database disk image is
// malformed" at every start. SQLite's quick check reads every page once without the slow index
// cross-checks of a full integrity check; a store of years of chat is a few MB, read in well
// under a second, on the store's own worker. A finding counts as a malformed file.
Expected<void, Failure> check_pages(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA quick_check(1)");
  if (!stmt) return Unexpected{conn.failure()};
  auto row = stmt->step();
  if (!row) return Unexpected{conn.failure()};
  if (!*row) return Unexpected{Failure{SQLITE_CORRUPT, "the quick check gave no answer"}};
  auto verdict = stmt->column_text(0, "quick_check");
  if (!verdict) return Unexpected{Failure{SQLITE_CORRUPT, verdict.error().text()}};
  if (*verdict != "ok") {
    return Unexpected{Failure{SQLITE_CORRUPT, "database disk image is malformed: " + *verdict}};
  }
  return {};
}

// Runs the schema and records a new session. Until both have worked the connections leave the
// files as they are when they close, so that a file found malformed can be moved aside unchanged
// with its log.
Expected<Db, Failure> start_session(const fs::path& path) {
  Db db;
  db.path = path;
  db.session_id = new_uuid_v4();
  {
    auto conn = Connection::connect(path, true);
    if (!conn) return Unexpected{std::move(conn).error()};
    if (!conn->execute_batch(kSchema)) return Unexpected{conn->failure()};
    if (auto checked = check_pages(*conn); !checked) return Unexpected{std::move(checked).error()};
    db.log_keeper = std::move(*conn).share();
  }

  const std::string started_at = rfc3339_utc_now();
  auto conn = Connection::connect(path, true);
  if (!conn) return Unexpected{std::move(conn).error()};
  auto stmt = conn->prepare("INSERT INTO sessions (id, started_at) VALUES (?1, ?2)");
  if (!stmt || !stmt->bind_text(1, db.session_id) || !stmt->bind_text(2, started_at) ||
      !stmt->step()) {
    return Unexpected{conn->failure()};
  }
  // The store is sound: the last close (the log keeper's, at exit) folds the log in as usual.
  Connection::keep_log_on_close(db.log_keeper.get(), false);
  return db;
}

// The connection for one operation of `db`, or the reason the store is unavailable.
Result<Connection> connect(const Db& db) {
  if (db.unavailable_because) return fail(*db.unavailable_because);
  return Connection::open(db.path);
}

}  // namespace

Result<Db> Db::open(const fs::path& data_dir) {
  // An absolute path: with URI names enabled, a relative path that happened to begin with "file:"
  // would otherwise be read as a URI with options.
  std::error_code ec;
  fs::path path = fs::absolute(data_dir / kDatabaseFileName, ec);
  if (ec) return fail(QuilloError::from_errno(ec.value()));
  if (auto made = create_store_dirs(path.parent_path()); !made) return fail(made.error());

  create_private_file(path);
  auto started = start_session(path);
  if (started) return std::move(*started);
  if (!is_malformed(started.error().code)) return fail(cannot_open(path, started.error()));

  // The history in a damaged file may still be partly recoverable with SQLite's tools, so it is
  // kept under a new name; the app goes on with an empty store.
  const std::string reason = started.error().message;
  auto kept = move_aside(path);
  if (!kept) {
    return fail(QuilloError::sqlite(
        "the conversation store " + path.string() + " is damaged (" + reason +
        ") and could not be renamed: " + QuilloError::from_errno(kept.error()).text() +
        "; make its folder writable for this user or move the file away, then restart Pebblet"));
  }
  create_private_file(path);
  auto fresh = start_session(path);
  if (!fresh) return fail(cannot_open(path, fresh.error()));
  if (*kept) fresh->set_aside = SetAside{std::move(**kept), reason};
  return std::move(*fresh);
}

Db Db::unavailable(QuilloError why) {
  Db db;
  db.unavailable_because = std::move(why);
  return db;
}

Result<std::string> Db::insert_message(std::string_view role, std::string_view content) const {
  std::string id = new_uuid_v4();
  const std::string created_at = rfc3339_utc_now();
  auto conn = connect(*this);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(
      "INSERT INTO messages (id, session_id, role, content, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->bind_text(1, id));
  PEBBLET_TRY(stmt->bind_text(2, session_id));
  PEBBLET_TRY(stmt->bind_text(3, role));
  PEBBLET_TRY(stmt->bind_text(4, content));
  PEBBLET_TRY(stmt->bind_text(5, created_at));
  PEBBLET_TRY(stmt->step());
  return id;
}

Result<std::vector<std::pair<std::string, std::string>>> Db::recent_messages(
    std::uint64_t limit, std::int64_t after) const {
  auto conn = connect(*this);
  if (!conn) return fail(conn.error());
  // Newest first by insertion order (rowid). The created_at texts cannot be used for ordering:
  // their fraction drops trailing zeros, so ".25Z" sorts after ".253Z" although it is earlier.
  auto stmt = conn->prepare(
      "SELECT role, content FROM messages WHERE session_id = ?1 AND rowid > ?3 "
      "ORDER BY rowid DESC LIMIT ?2");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->bind_text(1, session_id));
  // SQLite's integers are signed; any limit above the largest one means "all rows".
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  PEBBLET_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(std::min(limit, kMax))));
  PEBBLET_TRY(stmt->bind_int64(3, after));

  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto role = stmt->column_text(0, "role");
    if (!role) return fail(role.error());
    auto content = stmt->column_text(1, "content");
    if (!content) return fail(content.error());
    rows.emplace_back(std::move(*role), std::move(*content));
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

Result<std::vector<StoredMessage>> Db::recent_history(std::uint64_t limit) const {
  auto conn = connect(*this);
  if (!conn) return fail(conn.error());
  // By insertion order, as recent_messages. A blank reply (a cancelled stream keeps one) shows
  // nothing, so it takes no place.
  auto stmt = conn->prepare(
      "SELECT role, content, created_at, session_id = ?1 FROM messages "
      "WHERE trim(content) <> '' ORDER BY rowid DESC LIMIT ?2");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->bind_text(1, session_id));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  PEBBLET_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(std::min(limit, kMax))));

  std::vector<StoredMessage> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    StoredMessage row;
    auto role = stmt->column_text(0, "role");
    if (!role) return fail(role.error());
    auto content = stmt->column_text(1, "content");
    if (!content) return fail(content.error());
    auto created = stmt->column_text(2, "created_at");
    if (!created) return fail(created.error());
    const bool current = stmt->column_int64(3) != 0;
    rows.push_back({std::move(*role), std::move(*content), std::move(*created), current});
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

Result<std::optional<std::string>> Db::get_memory(std::string_view key) const {
  auto entry = get_memory_entry(key);
  if (!entry) return fail(std::move(entry).error());
  if (!*entry) return std::optional<std::string>{};
  return std::optional<std::string>{std::move((*entry)->value)};
}

Result<std::int64_t> Db::message_mark() const {
  auto conn = connect(*this);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("SELECT coalesce(max(rowid), 0) FROM messages");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return stmt->column_int64(0);
}

Result<std::optional<MemoryEntry>> Db::get_memory_entry(std::string_view key) const {
  auto conn = connect(*this);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("SELECT value, updated_at FROM memory WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->bind_text(1, key));
  auto found = stmt->step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<MemoryEntry>{};
  auto value = stmt->column_text(0, "value");
  if (!value) return fail(value.error());
  auto updated_at = stmt->column_text(1, "updated_at");
  if (!updated_at) return fail(updated_at.error());
  return std::optional<MemoryEntry>{MemoryEntry{std::move(*value), std::move(*updated_at)}};
}

Result<MemoryEntry> Db::set_memory(std::string_view key, std::string_view value) const {
  MemoryEntry entry{std::string(value), rfc3339_utc_now()};
  auto conn = connect(*this);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(
      "INSERT INTO memory (key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->bind_text(1, key));
  PEBBLET_TRY(stmt->bind_text(2, entry.value));
  PEBBLET_TRY(stmt->bind_text(3, entry.updated_at));
  PEBBLET_TRY(stmt->step());
  return entry;
}

Result<void> Db::delete_memory(std::string_view key) const {
  auto conn = connect(*this);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("DELETE FROM memory WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->bind_text(1, key));
  PEBBLET_TRY(stmt->step());
  return {};
}

Result<void> Db::clear_memory() const {
  auto conn = connect(*this);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("DELETE FROM memory");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->step());
  return {};
}

}  // namespace pebblet
