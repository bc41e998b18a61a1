#include "store/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>

#include "core/ids.hpp"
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

// One connection, opened for a single store operation and closed when it ends.
class Connection {
 public:
  static Result<Connection> open(const fs::path& path) {
    sqlite3* raw = nullptr;
    // NOMUTEX: a connection never leaves the thread that opened it, so SQLite's own per-connection
    // locking is not needed.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Even a failed open usually hands back a handle that carries the message and must be closed.
    ConnectionHandle handle(raw);
    if (rc != SQLITE_OK) {
      return fail(QuilloError::sqlite(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) {
      return fail(QuilloError::sqlite(sqlite3_errmsg(raw)));
    }
    Connection connection(std::move(handle));
    // In WAL mode NORMAL syncs at checkpoints only: a commit survives a crash of the program, and a
    // power cut can lose at most the last messages, never corrupt the file.
    if (auto set = connection.execute_batch("PRAGMA synchronous=NORMAL;"); !set) {
      return fail(std::move(set).error());
    }
    return connection;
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

 private:
  explicit Connection(ConnectionHandle db) : db_(std::move(db)) {}
  ConnectionHandle db_;

  friend Result<Db> Db::open(const fs::path& data_dir);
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

}  // namespace

Result<Db> Db::open(const fs::path& data_dir) {
  // An absolute path: with URI names enabled, a relative path that happened to begin with "file:"
  // would otherwise be read as a URI with options.
  std::error_code ec;
  fs::path path = fs::absolute(data_dir / kDatabaseFileName, ec);
  if (ec) return fail(QuilloError::from_errno(ec.value()));
  // Missing directories are created with mode 0777, narrowed by the process's umask.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(QuilloError::from_errno(ec.value()));

  Db db{path, new_uuid_v4(), nullptr};
  {
    auto conn = Connection::open(db.path);
    if (!conn) return fail(conn.error());
    PEBBLET_TRY(conn->execute_batch(kSchema));
    db.log_keeper = std::shared_ptr<sqlite3>(conn->db_.release(), ConnectionCloser{});
  }

  const std::string started_at = rfc3339_utc_now();
  auto conn = Connection::open(db.path);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("INSERT INTO sessions (id, started_at) VALUES (?1, ?2)");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->bind_text(1, db.session_id));
  PEBBLET_TRY(stmt->bind_text(2, started_at));
  PEBBLET_TRY(stmt->step());
  return db;
}

Result<std::string> Db::insert_message(std::string_view role, std::string_view content) const {
  std::string id = new_uuid_v4();
  const std::string created_at = rfc3339_utc_now();
  auto conn = Connection::open(path);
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
    std::uint64_t limit) const {
  auto conn = Connection::open(path);
  if (!conn) return fail(conn.error());
  // Newest first by insertion order (rowid). The created_at texts cannot be used for ordering:
  // their fraction drops trailing zeros, so ".25Z" sorts after ".253Z" although it is earlier.
  auto stmt = conn->prepare(
      "SELECT role, content FROM messages WHERE session_id = ?1 ORDER BY rowid DESC LIMIT ?2");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->bind_text(1, session_id));
  // SQLite's integers are signed; any limit above the largest one means "all rows".
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  PEBBLET_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(std::min(limit, kMax))));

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

Result<std::optional<std::string>> Db::get_memory(std::string_view key) const {
  auto conn = Connection::open(path);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("SELECT value FROM memory WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  PEBBLET_TRY(stmt->bind_text(1, key));
  auto found = stmt->step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::string>{};
  auto value = stmt->column_text(0, "value");
  if (!value) return fail(value.error());
  return std::optional<std::string>{std::move(*value)};
}

}  // namespace pebblet
