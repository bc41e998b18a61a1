#include "proxy/pg_store.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace pebblet::proxy {
namespace {

// Connections kept open between operations; more are opened under load and closed afterwards.
constexpr std::size_t kMaxIdleConnections = 8;
// The key of the advisory lock held while the schema is checked and migrated: fixed, so that
// every instance of the proxy on one database takes the same lock.
constexpr const char* kMigrationLockKey = "7308604759362871346";
// Seconds to wait for a connection when the URL does not say (libpq waits without end).
constexpr const char* kDefaultConnectTimeout = "10";

// Each entry brings the schema from the version before it to its own number (index + 1), with
// the same tables as the SQLite store in PostgreSQL's types. A migration only ever adds to this
// list; a released one is never edited.
constexpr const char* kMigrations[] = {
    // 1: accounts, pending sign-up codes and the daily use per account.
    "CREATE TABLE accounts ("
    "  id TEXT PRIMARY KEY,"
    "  email TEXT UNIQUE NOT NULL,"
    "  password_hash TEXT NOT NULL,"
    "  created_at BIGINT"
    ");"
    "CREATE TABLE codes ("
    "  email TEXT PRIMARY KEY,"
    "  code_hash BYTEA NOT NULL,"
    "  salt BYTEA NOT NULL,"
    "  created_at BIGINT NOT NULL,"
    "  expires_at BIGINT NOT NULL,"
    "  tries INTEGER NOT NULL"
    ");"
    "CREATE TABLE usage ("
    "  account_id TEXT NOT NULL,"
    "  day TEXT NOT NULL,"
    "  count INTEGER NOT NULL,"
    "  PRIMARY KEY (account_id, day)"
    ");",
};
static_assert(std::size(kMigrations) == kSchemaVersion,
              "kSchemaVersion must be the number of migrations");

struct ConnectionFinisher {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct LibpqFreer {
  void operator()(void* p) const { PQfreemem(p); }
};
using ConnectionHandle = std::unique_ptr<PGconn, ConnectionFinisher>;
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

ProxyError internal(std::string message) {
  return ProxyError{ProxyError::Kind::Internal, std::move(message)};
}

// What a caller learns of a lost or unreachable database: never the URL or its password.
ProxyError unavailable() {
  return ProxyError{ProxyError::Kind::Unavailable, "database unavailable"};
}

// libpq's message on one line, for a log line of its own.
std::string one_line(const char* text) {
  std::string s;
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    const bool space = *p == '\n' || *p == '\t' || *p == ' ';
    if (!space) {
      s += *p;
    } else if (!s.empty() && s.back() != ' ') {
      s += ' ';
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// What to tell the operator about a database that cannot be used.
std::string database_problem(const std::string& url, const std::string& what) {
  return "the proxy database " + redact_postgres_url(url) + " " + what +
         "; fix it or choose another database (PEBBLET_PROXY_DATABASE or --database)";
}

// One statement parameter: text, or bytes sent in binary form (as bytea).
struct Param {
  std::string value;
  bool binary = false;

  static Param text(std::string_view s) { return Param{std::string(s), false}; }
  static Param number(std::int64_t n) { return Param{std::to_string(n), false}; }
  static Param bytes(const std::vector<unsigned char>& b) {
    return Param{std::string(b.begin(), b.end()), true};
  }
};

// The rows of a finished statement, read as text (libpq's default result format).
class Rows {
 public:
  explicit Rows(ResultHandle result) : result_(std::move(result)) {}

  int count() const { return PQntuples(result_.get()); }

  Expected<std::string, ProxyError> text(int row, int col, const char* name) const {
    if (PQgetisnull(result_.get(), row, col)) {
      return Unexpected{internal(std::string("stored column `") + name + "` is empty")};
    }
    return std::string(PQgetvalue(result_.get(), row, col),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
  }

  // NULL reads as 0, as SQLite's column_int64 does.
  Expected<std::int64_t, ProxyError> int64(int row, int col, const char* name) const {
    if (PQgetisnull(result_.get(), row, col)) return std::int64_t{0};
    const char* begin = PQgetvalue(result_.get(), row, col);
    const char* end = begin + PQgetlength(result_.get(), row, col);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc{} || ptr != end) {
      return Unexpected{internal(std::string("stored column `") + name + "` is not a number")};
    }
    return value;
  }

  Expected<std::vector<unsigned char>, ProxyError> bytes(int row, int col, const char* name) const {
    if (PQgetisnull(result_.get(), row, col) || PQftype(result_.get(), col) != 17 /* bytea */) {
      return Unexpected{internal(std::string("stored column `") + name + "` is not bytes")};
    }
    std::size_t size = 0;
    std::unique_ptr<unsigned char, LibpqFreer> raw(PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, col)), &size));
    if (!raw) return Unexpected{internal("out of memory reading a stored column")};
    return std::vector<unsigned char>(raw.get(), raw.get() + size);
  }

 private:
  ResultHandle result_;
};

// Opens one connection. The URL's own settings win over the defaults given here.
ConnectionHandle connect(const std::string& url) {
  const char* const keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* const values[] = {kDefaultConnectTimeout, "pebblet-proxy", url.c_str(), nullptr};
  ConnectionHandle conn(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
  // Notices ("table exists, skipping" and the like) are not for the proxy's log.
  if (conn)
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// Whether a failed statement failed because the connection is gone (or the server is going),
// rather than because of the statement.
bool connection_lost(PGconn* conn, const PGresult* result) {
  if (PQstatus(conn) != CONNECTION_OK) return true;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return result == nullptr;
  const std::string_view code(state);
  // 08: connection exception; 57P: the server shutting down, crashed or the backend terminated.
  return code.starts_with("08") || code.starts_with("57P");
}

}  // namespace

std::string redact_postgres_url(std::string_view url) {
  std::string out(url);
  // The password in the user part: scheme://user:password@host...
  if (const auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto authority_end = out.find_first_of("/?", start);
    const auto at = out.rfind('@', authority_end == std::string::npos ? out.size() : authority_end);
    if (at != std::string::npos && at >= start) {
      const auto colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // A password=... parameter in the query.
  if (const auto query = out.find('?'); query != std::string::npos) {
    std::size_t pos = query + 1;
    while (pos < out.size()) {
      auto end = out.find('&', pos);
      if (end == std::string::npos) end = out.size();
      constexpr std::string_view kKey = "password=";
      if (std::string_view(out).substr(pos, end - pos).starts_with(kKey)) {
        out.replace(pos + kKey.size(), end - pos - kKey.size(), "***");
        end = out.find('&', pos);
        if (end == std::string::npos) end = out.size();
      }
      pos = end + 1;
    }
  }
  return out;
}

struct PgProxyStore::Pool {
  std::string url;
  std::mutex mutex;
  std::vector<ConnectionHandle> idle;
  // Raised when a connection is found lost: the idle ones, opened before, are likely lost too
  // (a restarted server), so they are dropped rather than each failing one more request.
  std::uint64_t generation = 0;

  // A connection borrowed for one operation and handed back to the pool when it ends, unless it
  // was lost meanwhile.
  class Lease {
   public:
    Lease(Pool& pool, ConnectionHandle conn, std::uint64_t generation)
        : pool_(pool), conn_(std::move(conn)), generation_(generation) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept
        : pool_(other.pool_), conn_(std::move(other.conn_)), generation_(other.generation_) {}
    ~Lease() {
      if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK ||
          PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
        return;
      }
      std::lock_guard lock(pool_.mutex);
      if (generation_ == pool_.generation && pool_.idle.size() < kMaxIdleConnections) {
        pool_.idle.push_back(std::move(conn_));
      }
    }

    // Runs a statement with its parameters sent apart from the text (never spliced into it).
    Expected<Rows, ProxyError> exec(const char* sql, const std::vector<Param>& params = {}) {
      std::vector<const char*> values;
      std::vector<int> lengths;
      std::vector<int> formats;
      for (const Param& p : params) {
        values.push_back(p.value.data());
        lengths.push_back(static_cast<int>(p.value.size()));
        formats.push_back(p.binary ? 1 : 0);
      }
      // Without parameters the text may hold several statements (a migration); PQexecParams
      // takes one only.
      ResultHandle result(
          params.empty() ? PQexec(conn_.get(), sql)
                         : PQexecParams(conn_.get(), sql, static_cast<int>(params.size()), nullptr,
                                        values.data(), lengths.data(), formats.data(), 0));
      const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Rows(std::move(result));
      if (connection_lost(conn_.get(), result.get())) {
        pool_.lost(generation_);
        conn_.reset();
        return Unexpected{unavailable()};
      }
      return Unexpected{internal("PostgreSQL: " + one_line(PQresultErrorMessage(result.get())))};
    }

   private:
    Pool& pool_;
    ConnectionHandle conn_;
    std::uint64_t generation_;
  };

  Expected<Lease, ProxyError> borrow() {
    std::uint64_t current = 0;
    {
      std::lock_guard lock(mutex);
      current = generation;
      if (!idle.empty()) {
        ConnectionHandle conn = std::move(idle.back());
        idle.pop_back();
        return Lease(*this, std::move(conn), current);
      }
    }
    ConnectionHandle conn = connect(url);
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) return Unexpected{unavailable()};
    return Lease(*this, std::move(conn), current);
  }

  void lost(std::uint64_t seen) {
    std::lock_guard lock(mutex);
    if (seen != generation) return;
    ++generation;
    idle.clear();
  }
};

namespace {

// Checks the schema version and migrates, in one transaction under the advisory lock: a second
// instance starting at once waits on the lock and then finds the schema current.
template <typename Connection>
Expected<void, ProxyError> migrate(Connection& conn, const std::string& url) {
  auto fail = [&](const std::string& what, const ProxyError& error) {
    return Unexpected{internal(database_problem(url, what + ": " + error.message))};
  };
  if (auto begin = conn.exec("BEGIN"); !begin) return fail("cannot be used", begin.error());
  auto body = [&]() -> Expected<void, ProxyError> {
    if (auto lock =
            conn.exec("SELECT pg_advisory_xact_lock($1::bigint)", {Param::text(kMigrationLockKey)});
        !lock) {
      return fail("cannot be locked for its schema check", lock.error());
    }
    auto exists = conn.exec("SELECT to_regclass('schema_version') IS NOT NULL");
    if (!exists) return fail("cannot be read", exists.error());
    auto present = exists->text(0, 0, "exists");
    if (!present) return Unexpected{std::move(present.error())};
    std::int64_t version = 0;
    if (*present == "t") {
      auto read = conn.exec("SELECT coalesce(max(version), 0) FROM schema_version");
      if (!read) return fail("cannot be read", read.error());
      auto v = read->int64(0, 0, "version");
      if (!v) return Unexpected{std::move(v.error())};
      version = *v;
    } else if (auto made = conn.exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
               !made) {
      return fail("cannot be set up", made.error());
    }
    if (version > kSchemaVersion) {
      return Unexpected{internal(
          database_problem(url, "was written by a newer pebblet-proxy (schema version " +
                                    std::to_string(version) + ", this one knows up to " +
                                    std::to_string(kSchemaVersion) + "); run that newer version"))};
    }
    if (version < 0) {
      return Unexpected{internal(database_problem(
          url, "holds a schema version that cannot be (" + std::to_string(version) + ")"))};
    }
    if (version == kSchemaVersion) return {};
    for (auto v = version; v < kSchemaVersion; ++v) {
      if (auto step = conn.exec(kMigrations[v]); !step) {
        return fail("could not be migrated to schema version " + std::to_string(v + 1),
                    step.error());
      }
    }
    if (auto clear = conn.exec("DELETE FROM schema_version"); !clear) {
      return fail("cannot be migrated", clear.error());
    }
    if (auto write = conn.exec("INSERT INTO schema_version (version) VALUES ($1)",
                               {Param::number(kSchemaVersion)});
        !write) {
      return fail("cannot be migrated", write.error());
    }
    return {};
  };
  auto done = body();
  if (!done) {
    (void)conn.exec("ROLLBACK");
    return done;
  }
  if (auto commit = conn.exec("COMMIT"); !commit) return fail("cannot be migrated", commit.error());
  return {};
}

Expected<AccountRecord, ProxyError> read_account(const Rows& rows) {
  AccountRecord account;
  auto id = rows.text(0, 0, "id");
  if (!id) return Unexpected{std::move(id.error())};
  auto email = rows.text(0, 1, "email");
  if (!email) return Unexpected{std::move(email.error())};
  auto hash = rows.text(0, 2, "password_hash");
  if (!hash) return Unexpected{std::move(hash.error())};
  auto created = rows.int64(0, 3, "created_at");
  if (!created) return Unexpected{std::move(created.error())};
  account.id = std::move(*id);
  account.email = std::move(*email);
  account.password_hash = std::move(*hash);
  account.created_at = *created;
  return account;
}

// The account in `rows`, the answer to a SELECT of the columns read_account reads that matches
// one row at most, or none when it matched none.
Expected<std::optional<AccountRecord>, ProxyError> account_in(Expected<Rows, ProxyError> rows) {
  if (!rows) return Unexpected{std::move(rows.error())};
  if (rows->count() == 0) return std::optional<AccountRecord>{};
  auto account = read_account(*rows);
  if (!account) return Unexpected{std::move(account.error())};
  return std::optional<AccountRecord>(std::move(*account));
}

}  // namespace

Expected<std::unique_ptr<PgProxyStore>, ProxyError> PgProxyStore::open(const std::string& url) {
  // Parsed first, so that a malformed URL is reported without libpq echoing a part of it.
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &parse_error);
  PQfreemem(parse_error);
  if (options == nullptr) {
    return Unexpected{internal(database_problem(url, "is not a valid PostgreSQL URL"))};
  }
  PQconninfoFree(options);

  auto pool = std::make_unique<Pool>();
  pool->url = url;
  ConnectionHandle conn = connect(url);
  if (!conn) return Unexpected{internal(database_problem(url, "cannot be reached: out of memory"))};
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Unexpected{internal(
        database_problem(url, "cannot be reached: " + one_line(PQerrorMessage(conn.get()))))};
  }
  {
    Pool::Lease lease(*pool, std::move(conn), 0);
    if (auto migrated = migrate(lease, url); !migrated) {
      return Unexpected{std::move(migrated.error())};
    }
  }
  return std::unique_ptr<PgProxyStore>(new PgProxyStore(std::move(pool)));
}

PgProxyStore::PgProxyStore(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
PgProxyStore::~PgProxyStore() = default;

Expected<std::optional<AccountRecord>, ProxyError> PgProxyStore::account_by_id(
    std::string_view id) {
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  return account_in(
      conn->exec("SELECT id, email, password_hash, created_at FROM accounts WHERE id = $1",
                 {Param::text(id)}));
}

Expected<std::optional<AccountRecord>, ProxyError> PgProxyStore::account_by_email(
    std::string_view email) {
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  return account_in(
      conn->exec("SELECT id, email, password_hash, created_at FROM accounts WHERE email = $1",
                 {Param::text(email)}));
}

Expected<bool, ProxyError> PgProxyStore::insert_account_if_new(const AccountRecord& account) {
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  auto rows = conn->exec(
      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (email) DO NOTHING RETURNING id",
      {Param::text(account.id), Param::text(account.email), Param::text(account.password_hash),
       Param::number(account.created_at)});
  if (!rows) return Unexpected{std::move(rows.error())};
  return rows->count() > 0;
}

Expected<bool, ProxyError> PgProxyStore::put_code_unless_recent(std::string_view email,
                                                                const CodeRecord& code,
                                                                std::int64_t not_before) {
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  // One statement decides and writes: the conflicting row is locked while the WHERE is checked.
  auto rows = conn->exec(
      "INSERT INTO codes (email, code_hash, salt, created_at, expires_at, tries) "
      "VALUES ($1, $2, $3, $4, $5, 0) "
      "ON CONFLICT (email) DO UPDATE SET code_hash = excluded.code_hash, salt = excluded.salt, "
      "created_at = excluded.created_at, expires_at = excluded.expires_at, tries = 0 "
      "WHERE codes.created_at <= $6 "
      "RETURNING 1",
      {Param::text(email), Param::bytes(code.code_hash), Param::bytes(code.salt),
       Param::number(code.created_at), Param::number(code.expires_at), Param::number(not_before)});
  if (!rows) return Unexpected{std::move(rows.error())};
  return rows->count() > 0;
}

Expected<std::optional<CodeRecord>, ProxyError> PgProxyStore::take_code_try(std::string_view email,
                                                                            std::int64_t now,
                                                                            int max_tries) {
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  // Two updates of one row at once: the second waits, then checks its WHERE on the row the first
  // wrote, so no more than max_tries tries are ever handed out.
  auto rows = conn->exec(
      "UPDATE codes SET tries = tries + 1 "
      "WHERE email = $1 AND expires_at > $2 AND tries < $3 "
      "RETURNING code_hash, salt, created_at, expires_at, tries",
      {Param::text(email), Param::number(now), Param::number(max_tries)});
  if (!rows) return Unexpected{std::move(rows.error())};
  if (rows->count() == 0) return std::optional<CodeRecord>{};
  CodeRecord code;
  auto hash = rows->bytes(0, 0, "code_hash");
  if (!hash) return Unexpected{std::move(hash.error())};
  auto salt = rows->bytes(0, 1, "salt");
  if (!salt) return Unexpected{std::move(salt.error())};
  auto created = rows->int64(0, 2, "created_at");
  if (!created) return Unexpected{std::move(created.error())};
  auto expires = rows->int64(0, 3, "expires_at");
  if (!expires) return Unexpected{std::move(expires.error())};
  auto tries = rows->int64(0, 4, "tries");
  if (!tries) return Unexpected{std::move(tries.error())};
  code.code_hash = std::move(*hash);
  code.salt = std::move(*salt);
  code.created_at = *created;
  code.expires_at = *expires;
  code.tries = static_cast<int>(*tries);
  return std::optional<CodeRecord>(std::move(code));
}

Expected<void, ProxyError> PgProxyStore::delete_code(std::string_view email,
                                                     const std::vector<unsigned char>& code_hash) {
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  auto rows = conn->exec("DELETE FROM codes WHERE email = $1 AND code_hash = $2",
                         {Param::text(email), Param::bytes(code_hash)});
  if (!rows) return Unexpected{std::move(rows.error())};
  return {};
}

Expected<void, ProxyError> PgProxyStore::delete_expired_codes(std::int64_t now) {
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  auto rows = conn->exec("DELETE FROM codes WHERE expires_at <= $1", {Param::number(now)});
  if (!rows) return Unexpected{std::move(rows.error())};
  return {};
}

Expected<bool, ProxyError> PgProxyStore::take_unit(std::string_view account_id,
                                                   std::string_view day, int limit) {
  // The insert below would grant a first unit whatever the limit.
  if (limit <= 0) return false;
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  // One statement counts and checks: an insert racing another for a new day's row waits for it
  // and then takes the update path, whose WHERE sees the latest count.
  auto rows = conn->exec(
      "INSERT INTO usage (account_id, day, count) VALUES ($1, $2, 1) "
      "ON CONFLICT (account_id, day) DO UPDATE SET count = usage.count + 1 "
      "WHERE usage.count < $3 "
      "RETURNING count",
      {Param::text(account_id), Param::text(day), Param::number(limit)});
  if (!rows) return Unexpected{std::move(rows.error())};
  return rows->count() > 0;
}

Expected<void, ProxyError> PgProxyStore::delete_usage_before(std::string_view day) {
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  // Days are "YYYY-MM-DD", so their text order (in the C collation) is their calendar order.
  auto rows = conn->exec("DELETE FROM usage WHERE day COLLATE \"C\" < $1", {Param::text(day)});
  if (!rows) return Unexpected{std::move(rows.error())};
  return {};
}

Expected<void, ProxyError> PgProxyStore::ping() {
  auto conn = pool_->borrow();
  if (!conn) return Unexpected{std::move(conn.error())};
  // Reads a table of ours rather than a constant, so that the database itself must answer.
  auto rows = conn->exec("SELECT max(version) FROM schema_version");
  if (!rows) return Unexpected{std::move(rows.error())};
  return {};
}

}  // namespace pebblet::proxy
