/*
 * Keeps the proxy's accounts, sign-up codes and daily usage in one SQLite file, behind the
 * ProxyStore interface. open first creates the folders and the file with private modes, then
 * connects, switches the file to WAL and migrates the schema inside one write transaction, and
 * finally puts that connection into the pool. Each store operation borrows a connection through
 * Pool::borrow, prepares a Statement on it, binds values, steps it and reads columns, and the
 * Lease hands the connection back when the operation returns. Conditional writes are single INSERT
 * or UPDATE statements whose RETURNING row tells the caller whether the write happened.
 */
#include "proxy/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/fd.hpp"

namespace pebblet::proxy {
namespace {

namespace fs = std::filesystem;

// How long a connection retries a locked database before a step or BEGIN fails with a busy error;
// this wait is what queues writers from several connections.
constexpr int kBusyTimeoutMs = 5000;
// Connections kept open between operations; more are opened under load and closed afterwards.
constexpr std::size_t kMaxIdleConnections = 8;

// Each entry brings the schema from the version before it to its own number (index + 1). A
// migration only ever adds to this list; a released one is never edited.
constexpr const char* kMigrations[] = {
    // 1: accounts, pending sign-up codes and the daily use per account.
    "CREATE TABLE accounts ("
    "  id TEXT PRIMARY KEY,"
    "  email TEXT UNIQUE NOT NULL,"
    "  password_hash TEXT NOT NULL,"
    "  created_at INTEGER"
    ");"
    "CREATE TABLE codes ("
    "  email TEXT PRIMARY KEY,"
    "  code_hash BLOB NOT NULL,"
    "  salt BLOB NOT NULL,"
    "  created_at INTEGER NOT NULL,"
    "  expires_at INTEGER NOT NULL,"
    "  tries INTEGER NOT NULL"
    ");"
    "CREATE TABLE usage ("
    "  account_id TEXT NOT NULL,"
    "  day TEXT NOT NULL,"
    "  count INTEGER NOT NULL,"
    "  PRIMARY KEY (account_id, day)"
    ");",
};
// Appending a migration without raising kSchemaVersion, or the reverse, stops the build here
// instead of letting migrate skip or overrun the list.
static_assert(std::size(kMigrations) == kSchemaVersion,
              "kSchemaVersion must be the number of migrations");

struct ConnectionCloser {
  // close_v2 defers the close if a statement is still alive instead of leaking the handle.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

ProxyError internal(std::string message) {
  return ProxyError{ProxyError::Kind::Internal, std::move(message)};
}

// Reads the connection's latest error text, so it must be called before anything else runs on db.
ProxyError sqlite_error(sqlite3* db) {
  return internal(std::string("SQLite: ") + sqlite3_errmsg(db));
}

// A prepared statement with numbered parameters. Values are bound by copy, so the arguments need
// not outlive the call.
class Statement {
 public:
  // Compiles only the first statement in sql and ignores the tail, so multi-statement text goes
  // through execute_batch instead. Finalizing on failure is harmless when raw is still null.
  static Expected<Statement, ProxyError> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return Unexpected{sqlite_error(db)};
    }
    return Statement(db, StatementHandle(raw));
  }

  // Parameter indexes start at 1, matching the ?1, ?2 placeholders; a bad index or an allocation
  // failure comes back as an error through check.
  Expected<void, ProxyError> bind_text(int index, std::string_view text) {
    return check(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
  }
  Expected<void, ProxyError> bind_int64(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_.get(), index, value));
  }
  Expected<void, ProxyError> bind_blob(int index, const std::vector<unsigned char>& bytes) {
    // A zero-length blob still binds as a blob (not NULL) through a non-null pointer.
    static const unsigned char kNothing = 0;
    return check(sqlite3_bind_blob64(stmt_.get(), index, bytes.empty() ? &kNothing : bytes.data(),
                                     bytes.size(), SQLITE_TRANSIENT));
  }

  // True while a row is available, false once the statement is done.
  Expected<bool, ProxyError> step() {
    // Any other code, including SQLITE_BUSY once the busy timeout has run out or a constraint
    // violation, becomes an error carrying the connection's message.
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Unexpected{sqlite_error(db_)};
  }

  // Runs the statement to its end, ignoring any rows.
  Expected<void, ProxyError> run() {
    // Steps until SQLite reports done, so a write is complete and a query's rows are consumed and
    // dropped.
    for (;;) {
      auto row = step();
      if (!row) return Unexpected{std::move(row.error())};
      if (!*row) return {};
    }
  }

  // Column indexes start at 0. A NULL column reads as 0, which migrate and read_account rely on.
  std::int64_t column_int64(int index) { return sqlite3_column_int64(stmt_.get(), index); }

  Expected<std::string, ProxyError> column_text(int index, const char* name) {
    // Checking the storage class first keeps a NULL or a number from being silently converted to
    // text.
    if (sqlite3_column_type(stmt_.get(), index) != SQLITE_TEXT) {
      return Unexpected{internal(std::string("stored column `") + name + "` is not text")};
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
    // The byte count is taken after the text call, so it measures the UTF-8 form just returned. A
    // null pointer for a TEXT column means SQLite could not allocate it.
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index));
    if (data == nullptr) return Unexpected{sqlite_error(db_)};
    return std::string(data, size);
  }

  Expected<std::vector<unsigned char>, ProxyError> column_blob(int index, const char* name) {
    if (sqlite3_column_type(stmt_.get(), index) != SQLITE_BLOB) {
      return Unexpected{internal(std::string("stored column `") + name + "` is not a blob")};
    }
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_.get(), index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index));
    // SQLite gives a null pointer for a zero-length blob, which becomes an empty vector rather
    // than an error.
    if (data == nullptr) return std::vector<unsigned char>{};
    return std::vector<unsigned char>(data, data + size);
  }

 private:
  Statement(sqlite3* db, StatementHandle stmt) : db_(db), stmt_(std::move(stmt)) {}

  Expected<void, ProxyError> check(int rc) {
    if (rc != SQLITE_OK) return Unexpected{sqlite_error(db_)};
    return {};
  }

  // The connection the statement was prepared on, used only to read error messages. Each store
  // method declares its Statement after its Lease, so the statement is finalized first.
  sqlite3* db_;
  StatementHandle stmt_;
};

Expected<void, ProxyError> execute_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  // sqlite3_exec runs the statements in sql in turn and stops at the first failure, leaving an
  // allocated message; owned frees it on every path.
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, &sqlite3_free);
  if (rc != SQLITE_OK) {
    return Unexpected{internal(std::string("SQLite: ") + (message ? message : sqlite3_errmsg(db)))};
  }
  return {};
}

// What to tell the operator about a database file that cannot be used.
std::string file_problem(const fs::path& path, const std::string& what) {
  return "the proxy database " + path.string() + " " + what +
         "; fix it or choose another file (PEBBLET_PROXY_DATABASE or --database)";
}

Expected<ConnectionHandle, ProxyError> connect(const fs::path& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX: a connection is used by one thread at a time (the pool hands it to one borrower).
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // CREATE applies only if the file is missing when a connection is made, since open creates the
  // file beforehand.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Even a failed open usually hands back a handle that carries the message and must be closed.
  ConnectionHandle db(raw);
  if (rc != SQLITE_OK) {
    return Unexpected{
        internal(file_problem(path, std::string("cannot be opened: ") +
                                        (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))))};
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // The first statement reads the file's header: a file that is not a database fails here.
  auto wal = Statement::prepare(db.get(), "PRAGMA journal_mode=WAL");
  if (!wal)
    return Unexpected{internal(file_problem(path, "cannot be read: " + wal.error().message))};
  auto mode = wal->step();
  if (!mode)
    return Unexpected{internal(file_problem(path, "cannot be read: " + mode.error().message))};
  // In WAL mode NORMAL syncs at checkpoints only: a commit survives a crash of the program.
  if (auto sync = execute_batch(db.get(), "PRAGMA synchronous=NORMAL;"); !sync) {
    return Unexpected{internal(file_problem(path, "cannot be used: " + sync.error().message))};
  }
  return db;
}

// Creates the missing folders above `path` private to the user (0700), and the file itself (0600)
// if it does not exist, before SQLite creates it with the default mode: it holds password hashes.
Expected<void, ProxyError> prepare_file(const fs::path& path) {
  // Walks up from the parent folder, collecting each missing one deepest first. For /a/b/c/db with
  // only /a present, missing becomes /a/b/c then /a/b; the break stops the walk at the root, whose
  // parent is itself.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path dir = path.parent_path(); !dir.empty() && !fs::exists(dir, ec);
       dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  // Folders are created shallowest first, each inside one that now exists. EEXIST is accepted, so
  // a folder that another process made in the meantime does not fail.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Unexpected{internal(file_problem(
          path, "cannot be created: folder " + it->string() + ": " + std::strerror(errno)))};
    }
  }
  // The 0600 mode applies only when the file is created here, and the umask can narrow it further;
  // an existing file keeps its mode. fd closes the descriptor at scope exit, and SQLite later
  // opens the file itself.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return Unexpected{
        internal(file_problem(path, std::string("cannot be opened: ") + std::strerror(errno)))};
  }
  return {};
}

Expected<void, ProxyError> migrate(sqlite3* db, const fs::path& path) {
  // IMMEDIATE: two proxies starting on one file at once must not both run a migration.
  if (auto begin = execute_batch(db, "BEGIN IMMEDIATE;"); !begin) return begin;
  // Every failure in the body leaves through a single return, so the one ROLLBACK below covers all
  // of them.
  auto body = [&]() -> Expected<void, ProxyError> {
    if (auto made = execute_batch(
            db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
        !made) {
      return made;
    }
    auto read = Statement::prepare(db, "SELECT max(version) FROM schema_version");
    if (!read) return Unexpected{std::move(read.error())};
    auto row = read->step();
    if (!row) return Unexpected{std::move(row.error())};
    // max() over an empty table still yields one row holding NULL, which column_int64 reads as 0.
    // A fresh file therefore starts at version 0 and receives every migration.
    const std::int64_t version = *row ? read->column_int64(0) : 0;
    if (version > kSchemaVersion) {
      return Unexpected{internal(
          file_problem(path, "was written by a newer pebblet-proxy (schema version " +
                                 std::to_string(version) + ", this one knows up to " +
                                 std::to_string(kSchemaVersion) + "); run that newer version"))};
    }
    if (version < 0) {
      return Unexpected{internal(file_problem(
          path, "holds a schema version that cannot be (" + std::to_string(version) + ")"))};
    }
    if (version == kSchemaVersion) return {};
    // kMigrations[v] moves the schema from v to v + 1. From version 0 with kSchemaVersion 1, only
    // kMigrations[0] runs.
    for (auto v = version; v < kSchemaVersion; ++v) {
      if (auto step = execute_batch(db, kMigrations[v]); !step) {
        return Unexpected{
            internal(file_problem(path, "could not be migrated to schema version " +
                                            std::to_string(v + 1) + ": " + step.error().message))};
      }
    }
    // Clearing before inserting keeps exactly one row, so max(version) reads back the version just
    // written.
    if (auto clear = execute_batch(db, "DELETE FROM schema_version;"); !clear) return clear;
    auto write = Statement::prepare(db, "INSERT INTO schema_version (version) VALUES (?1)");
    if (!write) return Unexpected{std::move(write.error())};
    if (auto bound = write->bind_int64(1, kSchemaVersion); !bound) return bound;
    return write->run();
  };
  auto done = body();
  // The rollback's own result is dropped, so the caller sees the error that caused it.
  if (!done) {
    (void)execute_batch(db, "ROLLBACK;");
    return done;
  }
  return execute_batch(db, "COMMIT;");
}

// Reads columns 0 to 3 as id, email, password_hash, created_at, so every SELECT passed here must
// list them in that order. The three text columns must hold text; a NULL created_at reads as 0.
Expected<AccountRecord, ProxyError> read_account(Statement& stmt) {
  AccountRecord account;
  auto id = stmt.column_text(0, "id");
  if (!id) return Unexpected{std::move(id.error())};
  auto email = stmt.column_text(1, "email");
  if (!email) return Unexpected{std::move(email.error())};
  auto hash = stmt.column_text(2, "password_hash");
  if (!hash) return Unexpected{std::move(hash.error())};
  account.id = std::move(*id);
  account.email = std::move(*email);
  account.password_hash = std::move(*hash);
  account.created_at = stmt.column_int64(3);
  return account;
}

// The account in the one row `sql` selects with `key` bound to ?1 (its columns those
// read_account reads), or none when no row matches.
Expected<std::optional<AccountRecord>, ProxyError> account_where(sqlite3* db, const char* sql,
                                                                 std::string_view key) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return Unexpected{std::move(stmt.error())};
  if (auto b = stmt->bind_text(1, key); !b) return Unexpected{std::move(b.error())};
  auto row = stmt->step();
  if (!row) return Unexpected{std::move(row.error())};
  // Only the first row is read. id and email are both unique, so neither lookup can match a second
  // row.
  if (!*row) return std::optional<AccountRecord>{};
  auto account = read_account(*stmt);
  if (!account) return Unexpected{std::move(account.error())};
  return std::optional<AccountRecord>(std::move(*account));
}

// Whether the bound write `stmt` returned a row (its RETURNING says that it wrote), after running
// it to its end so that the write is complete.
Expected<bool, ProxyError> returned_row(Statement& stmt) {
  // For example, take_unit's upsert yields its count row when it wrote and no row when its WHERE
  // refused the update, which gives true or false.
  auto row = stmt.step();
  if (!row) return Unexpected{std::move(row.error())};
  const bool returned = *row;
  if (auto rest = stmt.run(); !rest) return Unexpected{std::move(rest.error())};
  return returned;
}

}  // namespace

// Shared by every operation of one store. path and idle are set by open; afterwards the mutex
// guards idle only.
struct SqliteProxyStore::Pool {
  fs::path path;
  std::mutex mutex;
  std::vector<ConnectionHandle> idle;

  // A connection borrowed for one operation and handed back to the pool when it ends.
  class Lease {
   public:
    Lease(Pool& pool, ConnectionHandle db) : pool_(pool), db_(std::move(db)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // The moved-from lease is left without a connection, so its destructor returns nothing to the
    // pool.
    Lease(Lease&& other) noexcept : pool_(other.pool_), db_(std::move(other.db_)) {}
    ~Lease() {
      if (!db_) return;
      std::lock_guard lock(pool_.mutex);
      // When the pool already holds kMaxIdleConnections, db_ is not moved, and its handle closes
      // as the lease is destroyed.
      if (pool_.idle.size() < kMaxIdleConnections) pool_.idle.push_back(std::move(db_));
    }
    sqlite3* get() const { return db_.get(); }

   private:
    Pool& pool_;
    ConnectionHandle db_;
  };

  // Takes the most recently returned connection if there is one. The lock is released before
  // connect, so opening a new connection does not hold up other borrowers.
  Expected<Lease, ProxyError> borrow() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        ConnectionHandle db = std::move(idle.back());
        idle.pop_back();
        return Lease(*this, std::move(db));
      }
    }
    auto db = connect(path);
    if (!db) return Unexpected{std::move(db.error())};
    return Lease(*this, std::move(*db));
  }
};

Expected<std::unique_ptr<SqliteProxyStore>, ProxyError> SqliteProxyStore::open(
    const fs::path& path) {
  // The file and its folders are made before the first connection, so SQLite opens a file that
  // already has the private mode.
  if (auto made = prepare_file(path); !made) return Unexpected{std::move(made.error())};
  auto db = connect(path);
  if (!db) return Unexpected{std::move(db.error())};
  if (auto migrated = migrate(db->get(), path); !migrated) {
    return Unexpected{std::move(migrated.error())};
  }
  auto pool = std::make_unique<Pool>();
  pool->path = path;
  // The connection that ran the migration is kept as the first idle connection rather than closed.
  pool->idle.push_back(std::move(*db));
  return std::unique_ptr<SqliteProxyStore>(new SqliteProxyStore(std::move(pool)));
}

SqliteProxyStore::SqliteProxyStore(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
// Defined here, where Pool is complete, so that unique_ptr<Pool> can delete it.
SqliteProxyStore::~SqliteProxyStore() = default;

Expected<std::optional<AccountRecord>, ProxyError> SqliteProxyStore::account_by_id(
    std::string_view id) {
  // The lease lives until the method returns, and the statement made inside account_where is
  // finalized before the connection goes back to the pool.
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  return account_where(
      db->get(), "SELECT id, email, password_hash, created_at FROM accounts WHERE id = ?1", id);
}

Expected<std::optional<AccountRecord>, ProxyError> SqliteProxyStore::account_by_email(
    std::string_view email) {
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  return account_where(db->get(),
                       "SELECT id, email, password_hash, created_at FROM accounts WHERE email = ?1",
                       email);
}

Expected<bool, ProxyError> SqliteProxyStore::insert_account_if_new(const AccountRecord& account) {
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  // DO NOTHING covers only the email constraint. A row is returned when the insert happened and
  // none when the address exists, while a clash on the id key alone is not absorbed and comes back
  // as an error from the step.
  auto stmt = Statement::prepare(db->get(),
                                 "INSERT INTO accounts (id, email, password_hash, created_at) "
                                 "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (email) DO NOTHING "
                                 "RETURNING id");
  if (!stmt) return Unexpected{std::move(stmt.error())};
  if (auto b = stmt->bind_text(1, account.id); !b) return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_text(2, account.email); !b) return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_text(3, account.password_hash); !b)
    return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_int64(4, account.created_at); !b) return Unexpected{std::move(b.error())};
  return returned_row(*stmt);
}

Expected<bool, ProxyError> SqliteProxyStore::put_code_unless_recent(std::string_view email,
                                                                    const CodeRecord& code,
                                                                    std::int64_t not_before) {
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  // One statement decides and writes, so two requests at once cannot both pass the check.
  auto stmt = Statement::prepare(
      db->get(),
      "INSERT INTO codes (email, code_hash, salt, created_at, expires_at, tries) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 0) "
      "ON CONFLICT (email) DO UPDATE SET code_hash = excluded.code_hash, salt = excluded.salt, "
      "created_at = excluded.created_at, expires_at = excluded.expires_at, tries = 0 "
      "WHERE codes.created_at <= ?6 "
      "RETURNING 1");
  if (!stmt) return Unexpected{std::move(stmt.error())};
  if (auto b = stmt->bind_text(1, email); !b) return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_blob(2, code.code_hash); !b) return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_blob(3, code.salt); !b) return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_int64(4, code.created_at); !b) return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_int64(5, code.expires_at); !b) return Unexpected{std::move(b.error())};
  // ?6 is not_before. An existing code created at 100 with not_before 100 is replaced, and the
  // result is true; one created at 101 is left alone, no row comes back, and the result is false.
  // A missing code is always inserted.
  if (auto b = stmt->bind_int64(6, not_before); !b) return Unexpected{std::move(b.error())};
  return returned_row(*stmt);
}

Expected<std::optional<CodeRecord>, ProxyError> SqliteProxyStore::take_code_try(
    std::string_view email, std::int64_t now, int max_tries) {
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  // The try is counted before the code is handed out. With max_tries 3, the first three calls see
  // tries 0, 1 and 2 and return rows whose tries read 1, 2 and 3. The fourth finds tries = 3 and
  // matches nothing, so it gives nullopt, as an expired or missing code does.
  auto stmt = Statement::prepare(db->get(),
                                 "UPDATE codes SET tries = tries + 1 "
                                 "WHERE email = ?1 AND expires_at > ?2 AND tries < ?3 "
                                 "RETURNING code_hash, salt, created_at, expires_at, tries");
  if (!stmt) return Unexpected{std::move(stmt.error())};
  if (auto b = stmt->bind_text(1, email); !b) return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_int64(2, now); !b) return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_int64(3, max_tries); !b) return Unexpected{std::move(b.error())};
  auto row = stmt->step();
  if (!row) return Unexpected{std::move(row.error())};
  if (!*row) return std::optional<CodeRecord>{};
  CodeRecord code;
  auto hash = stmt->column_blob(0, "code_hash");
  if (!hash) return Unexpected{std::move(hash.error())};
  auto salt = stmt->column_blob(1, "salt");
  if (!salt) return Unexpected{std::move(salt.error())};
  code.code_hash = std::move(*hash);
  code.salt = std::move(*salt);
  code.created_at = stmt->column_int64(2);
  code.expires_at = stmt->column_int64(3);
  code.tries = static_cast<int>(stmt->column_int64(4));
  // Finishes the statement as returned_row does, so the increment is complete before the code is
  // returned.
  if (auto rest = stmt->run(); !rest) return Unexpected{std::move(rest.error())};
  return std::optional<CodeRecord>(std::move(code));
}

Expected<void, ProxyError> SqliteProxyStore::delete_code(
    std::string_view email, const std::vector<unsigned char>& code_hash) {
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  auto stmt =
      Statement::prepare(db->get(), "DELETE FROM codes WHERE email = ?1 AND code_hash = ?2");
  if (!stmt) return Unexpected{std::move(stmt.error())};
  // The bind result already has the function's own type, so it is returned unchanged.
  if (auto b = stmt->bind_text(1, email); !b) return b;
  if (auto b = stmt->bind_blob(2, code_hash); !b) return b;
  return stmt->run();
}

Expected<void, ProxyError> SqliteProxyStore::delete_expired_codes(std::int64_t now) {
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  // This <= and the > in take_code_try split codes exactly: at any given now, a code is either
  // still usable or deletable, never both.
  auto stmt = Statement::prepare(db->get(), "DELETE FROM codes WHERE expires_at <= ?1");
  if (!stmt) return Unexpected{std::move(stmt.error())};
  if (auto b = stmt->bind_int64(1, now); !b) return b;
  return stmt->run();
}

Expected<bool, ProxyError> SqliteProxyStore::take_unit(std::string_view account_id,
                                                       std::string_view day, int limit) {
  // The insert below would grant a first unit whatever the limit.
  if (limit <= 0) return false;
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  // One statement counts and checks: no read-then-write that two requests could interleave.
  auto stmt = Statement::prepare(db->get(),
                                 "INSERT INTO usage (account_id, day, count) VALUES (?1, ?2, 1) "
                                 "ON CONFLICT (account_id, day) DO UPDATE SET count = count + 1 "
                                 "WHERE count < ?3 "
                                 "RETURNING count");
  if (!stmt) return Unexpected{std::move(stmt.error())};
  if (auto b = stmt->bind_text(1, account_id); !b) return Unexpected{std::move(b.error())};
  if (auto b = stmt->bind_text(2, day); !b) return Unexpected{std::move(b.error())};
  // With limit 3, the day's first call inserts count 1 and the next two raise it to 2 and 3, each
  // returning a row and true. The fourth finds count 3, so the WHERE skips the update, no row
  // returns, and the result is false.
  if (auto b = stmt->bind_int64(3, limit); !b) return Unexpected{std::move(b.error())};
  return returned_row(*stmt);
}

Expected<void, ProxyError> SqliteProxyStore::delete_usage_before(std::string_view day) {
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  // Days are "YYYY-MM-DD", so their text order is their calendar order.
  auto stmt = Statement::prepare(db->get(), "DELETE FROM usage WHERE day < ?1");
  if (!stmt) return Unexpected{std::move(stmt.error())};
  if (auto b = stmt->bind_text(1, day); !b) return b;
  return stmt->run();
}

Expected<void, ProxyError> SqliteProxyStore::ping() {
  auto db = pool_->borrow();
  if (!db) return Unexpected{std::move(db.error())};
  // Reads a table of ours rather than a constant, so that the file itself must answer.
  auto stmt = Statement::prepare(db->get(), "SELECT max(version) FROM schema_version");
  if (!stmt) return Unexpected{std::move(stmt.error())};
  // A missing table or an unreadable file fails at prepare or step; the row itself is discarded.
  return stmt->run();
}

}  // namespace pebblet::proxy
