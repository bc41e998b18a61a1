// The stores on real databases: a SQLite file's own checks, then the same cases on a SQLite file
// and on a real PostgreSQL server (schema versions, the atomic conditional writes, several stores
// on one database at once), then what only the server shows (instances migrating at once, lost
// connections).

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pg_server.hpp"
#include "proxy/sqlite_store.hpp"
#include "proxy/store_factory.hpp"
#include "proxy_test_support.hpp"

namespace pebblet::proxy {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs SQL on a file directly, as another program (or an older or newer proxy) would.
void raw_exec(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The first column of the first row of `sql`, as text ("" when no row).
std::string raw_query(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::unique_ptr<SqliteProxyStore> open_ok(const fs::path& path) {
  auto store = SqliteProxyStore::open(path);
  if (!store) {
    ADD_FAILURE() << store.error().message;
    return nullptr;
  }
  return std::move(*store);
}

AccountRecord account(std::string id, std::string email) {
  return AccountRecord{std::move(id), std::move(email), "$argon2id$stand-in", 1700000000};
}

CodeRecord code_at(std::int64_t created, unsigned char mark) {
  return CodeRecord{std::vector<unsigned char>(32, mark), std::vector<unsigned char>(16, 7),
                    created, created + 600, 0};
}

TEST(SqliteStoreSchema, FreshFileGetsCurrentSchemaInPrivateFoldersAndWal) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "proxy.sqlite";
  auto store = open_ok(path);
  ASSERT_TRUE(store);

  EXPECT_EQ(raw_query(path, "SELECT version FROM schema_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(raw_query(path, "PRAGMA journal_mode"), "wal");
  for (const char* table : {"accounts", "codes", "usage"}) {
    EXPECT_EQ(
        raw_query(path, std::string("SELECT name FROM sqlite_master WHERE name = '") + table + "'"),
        table);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const fs::path& folder : {dir.path() / "a", dir.path() / "a" / "b"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST(SqliteStoreSchema, UnusableFilesAreRefusedClearlyAndLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    const char* expected;  // in the error message
  };
  const Case cases[] = {
      {"newer schema",
       [](const fs::path& p) {
         raw_exec(p,
                  "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                  "INSERT INTO schema_version VALUES (2);");
       },
       "newer pebblet-proxy (schema version 2, this one knows up to 1)"},
      {"not a database", [](const fs::path& p) { std::ofstream(p) << std::string(4096, 'x'); },
       "not a database"},
      {"folder in its place", [](const fs::path& p) { fs::create_directory(p); }, "cannot be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "proxy.sqlite";
    c.make(path);
    const auto before = fs::is_regular_file(path) ? fs::file_size(path) : 0;
    auto store = SqliteProxyStore::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, ProxyError::Kind::Internal);
    EXPECT_NE(store.error().message.find(c.expected), std::string::npos) << store.error().message;
    EXPECT_NE(store.error().message.find(path.string()), std::string::npos)
        << store.error().message;
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(fs::file_size(path), before);
    }
  }
}

// The store tests below run on both backends: a SQLite file, and a database of its own on a real
// PostgreSQL server started for this program.
enum class Backend { Sqlite, Postgres };

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Sqlite) {
      database_ = (dir_.path() / "proxy.sqlite").string();
      return;
    }
    if (test::PgServer::bin_dir().empty()) {
      GTEST_SKIP() << "PostgreSQL's server programs are not installed (Debian postgresql-15, or "
                      "set PEBBLET_PG_BIN): the PostgreSQL half of the store tests is skipped";
    }
    server_ = test::PgServer::shared();
    ASSERT_NE(server_, nullptr) << test::PgServer::start_failure();
    database_ = server_->create_database();
  }

  // Each call opens the database anew with its own connections, as another proxy instance would.
  std::unique_ptr<ProxyStore> open() {
    auto store = open_store(database_);
    if (!store) {
      ADD_FAILURE() << store.error().message;
      return nullptr;
    }
    return std::move(*store);
  }

  // The first column of the first row of `sql`, as text ("" when no row), read around the store.
  std::string query(const std::string& sql) {
    if (server_ == nullptr) return raw_query(database_, sql);
    return server_->query(test::PgServer::database_of(database_), sql);
  }
  void exec(const std::string& sql) {
    if (server_ == nullptr) {
      raw_exec(database_, sql);
    } else {
      server_->query(test::PgServer::database_of(database_), sql);
    }
  }
  bool table_exists(const std::string& name) {
    return server_ == nullptr
               ? !query("SELECT name FROM sqlite_master WHERE name = '" + name + "'").empty()
               : query("SELECT to_regclass('" + name + "') IS NOT NULL") == "t";
  }

  TempDir dir_;
  test::PgServer* server_ = nullptr;
  std::string database_;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

TEST_P(StoreTest, ReopenedDatabaseKeepsItsDataAndOneVersionRow) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(*store->insert_account_if_new(account("id-1", "a@example.com")));
    ASSERT_TRUE(*store->take_unit("id-1", "2026-01-01", 10));
    EXPECT_TRUE(store->ping());
  }
  ASSERT_EQ(query("SELECT version FROM schema_version"), std::to_string(kSchemaVersion));

  auto reopened = open();
  ASSERT_TRUE(reopened);
  auto found = reopened->account_by_email("a@example.com");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "id-1");
  EXPECT_EQ((*found)->password_hash, "$argon2id$stand-in");
  EXPECT_EQ((*found)->created_at, 1700000000);
  EXPECT_EQ(query("SELECT count(*) FROM schema_version"), "1");
  EXPECT_EQ(query("SELECT count FROM usage"), "1");
}

TEST_P(StoreTest, NewerSchemaIsRefusedClearlyAndLeftAlone) {
  exec(
      "CREATE TABLE schema_version (version INTEGER NOT NULL);"
      "INSERT INTO schema_version VALUES (2);");
  auto store = open_store(database_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, ProxyError::Kind::Internal);
  EXPECT_NE(
      store.error().message.find("newer pebblet-proxy (schema version 2, this one knows up to 1)"),
      std::string::npos)
      << store.error().message;
  EXPECT_NE(store.error().message.find(describe_database(database_)), std::string::npos)
      << store.error().message;
  EXPECT_EQ(query("SELECT version FROM schema_version"), "2");
  EXPECT_FALSE(table_exists("accounts"));
}

TEST_P(StoreTest, SecondAccountForAnAddressIsNotInserted) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(*store->insert_account_if_new(account("id-1", "a@example.com")));
  EXPECT_FALSE(*store->insert_account_if_new(account("id-2", "a@example.com")));
  EXPECT_FALSE(*store->account_by_id("id-2"));
  EXPECT_EQ((*store->account_by_id("id-1"))->email, "a@example.com");
  EXPECT_FALSE(*store->account_by_email("b@example.com"));
}

// Registrations of one address arriving at once on two instances: exactly one account.
TEST_P(StoreTest, ConcurrentRegistrationsOfOneAddressCreateOneAccount) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  std::atomic<int> inserted{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ProxyStore& store = t % 2 == 0 ? *first : *second;
      auto done = store.insert_account_if_new(account("id-" + std::to_string(t), "a@example.com"));
      if (!done) {
        ++failures;
      } else if (*done) {
        ++inserted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(inserted.load(), 1);
  EXPECT_EQ(query("SELECT count(*) FROM accounts"), "1");
}

// Two stores on one database stand for two proxy instances (two connection pools): the
// allowance must hold across them, which a read-then-write would not guarantee.
TEST_P(StoreTest, ExactlyTheLimitIsGrantedUnderEightThreadsOnTwoStores) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  constexpr int kLimit = 300;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 100;  // 800 calls for 300 units
  std::atomic<int> granted{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ProxyStore& store = t % 2 == 0 ? *first : *second;
      for (int i = 0; i < kCallsEach; ++i) {
        auto took = store.take_unit("acct", "2026-05-05", kLimit);
        if (!took) {
          ++failures;
        } else if (*took) {
          ++granted;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(granted.load(), kLimit);
  EXPECT_EQ(query("SELECT count FROM usage WHERE account_id = 'acct'"), std::to_string(kLimit));
}

TEST_P(StoreTest, DaysAndAccountsCountApartAndZeroGrantsNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(*store->take_unit("a", "2026-05-05", 1));
  EXPECT_FALSE(*store->take_unit("a", "2026-05-05", 1));
  EXPECT_TRUE(*store->take_unit("a", "2026-05-06", 1));
  EXPECT_TRUE(*store->take_unit("b", "2026-05-05", 1));
  EXPECT_FALSE(*store->take_unit("c", "2026-05-05", 0));
}

TEST_P(StoreTest, UsageBeforeADayIsDeletedAndThatDayOnStays) {
  auto store = open();
  ASSERT_TRUE(store);
  for (const char* day : {"2025-12-31", "2026-01-09", "2026-01-10", "2026-01-11"}) {
    ASSERT_TRUE(*store->take_unit("a", day, 5));
    ASSERT_TRUE(*store->take_unit("b", day, 5));
  }
  ASSERT_TRUE(store->delete_usage_before("2026-01-10"));
  EXPECT_EQ(query("SELECT count(*) FROM usage"), "4");
  EXPECT_EQ(query("SELECT min(day) FROM usage"), "2026-01-10");
  // The kept day's count goes on from where it was.
  EXPECT_TRUE(*store->take_unit("a", "2026-01-10", 2));
  EXPECT_FALSE(*store->take_unit("a", "2026-01-10", 2));
}

TEST_P(StoreTest, RecentCodeStaysAndOlderOneIsReplacedWithFreshTries) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(*store->put_code_unless_recent("a@x.com", code_at(1000, 1), 940));
  ASSERT_TRUE(*store->take_code_try("a@x.com", 1001, 5));

  // Created at 1000, so a request whose limit says "not after 999" must not replace it.
  EXPECT_FALSE(*store->put_code_unless_recent("a@x.com", code_at(1059, 2), 999));
  auto kept = store->take_code_try("a@x.com", 1059, 5);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->code_hash, std::vector<unsigned char>(32, 1));
  EXPECT_EQ((*kept)->salt, std::vector<unsigned char>(16, 7));
  EXPECT_EQ((*kept)->created_at, 1000);
  EXPECT_EQ((*kept)->expires_at, 1600);
  EXPECT_EQ((*kept)->tries, 2);

  EXPECT_TRUE(*store->put_code_unless_recent("a@x.com", code_at(1060, 3), 1000));
  auto replaced = store->take_code_try("a@x.com", 1060, 5);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->code_hash, std::vector<unsigned char>(32, 3));
  EXPECT_EQ((*replaced)->tries, 1);
}

// Every byte value, a zero byte included, survives the round trip (PostgreSQL's bytea is sent
// and read in its own encodings).
TEST_P(StoreTest, CodeBytesComeBackExactly) {
  auto store = open();
  ASSERT_TRUE(store);
  CodeRecord code = code_at(1000, 0);
  code.code_hash.clear();
  for (int b = 0; b < 256; ++b) code.code_hash.push_back(static_cast<unsigned char>(b));
  code.salt = {0, 0, 0x5c, 0x27, 0xff};
  ASSERT_TRUE(*store->put_code_unless_recent("a@x.com", code, 0));
  auto got = store->take_code_try("a@x.com", 1001, 5);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->code_hash, code.code_hash);
  EXPECT_EQ((*got)->salt, code.salt);
  ASSERT_TRUE(store->delete_code("a@x.com", code.code_hash));
  EXPECT_FALSE(*store->take_code_try("a@x.com", 1001, 5));
}

TEST_P(StoreTest, TriesStopAtTheLimitEvenWhenTakenAtOnce) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(*first->put_code_unless_recent("a@x.com", code_at(1000, 1), 0));
  std::atomic<int> handed_out{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ProxyStore& store = t % 2 == 0 ? *first : *second;
      for (int i = 0; i < 10; ++i) {
        auto got = store.take_code_try("a@x.com", 1001, 5);
        if (got && *got) ++handed_out;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(handed_out.load(), 5);
}

TEST_P(StoreTest, ExpiredCodesAreNotHandedOutAndAreSwept) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(*store->put_code_unless_recent("a@x.com", code_at(1000, 1), 0));  // until 1600
  ASSERT_TRUE(*store->put_code_unless_recent("b@x.com", code_at(1500, 1), 0));  // until 2100
  EXPECT_TRUE(*store->take_code_try("a@x.com", 1599, 5));
  EXPECT_FALSE(*store->take_code_try("a@x.com", 1600, 5));
  ASSERT_TRUE(store->delete_expired_codes(1600));
  EXPECT_EQ(query("SELECT count(*) FROM codes"), "1");
  EXPECT_EQ(query("SELECT email FROM codes"), "b@x.com");
}

TEST_P(StoreTest, DeleteLeavesANewerCodeInPlace) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(*store->put_code_unless_recent("a@x.com", code_at(1000, 2), 0));
  ASSERT_TRUE(store->delete_code("a@x.com", std::vector<unsigned char>(32, 1)));
  EXPECT_TRUE(*store->take_code_try("a@x.com", 1001, 5));
  ASSERT_TRUE(store->delete_code("a@x.com", std::vector<unsigned char>(32, 2)));
  EXPECT_FALSE(*store->take_code_try("a@x.com", 1001, 5));
}

// What only a database server shows: instances starting at once, and connections lost.
class PgStoreTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Backends, PgStoreTest, ::testing::Values(Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>&) { return "Postgres"; });

// Without the advisory lock the instances would race to create the same tables and most would
// fail (or a migration would run twice).
TEST_P(PgStoreTest, InstancesStartingAtOnceOnANewDatabaseMigrateItOnce) {
  constexpr int kInstances = 8;
  std::vector<std::unique_ptr<ProxyStore>> stores(kInstances);
  std::vector<std::string> errors(kInstances);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto store = open_store(database_);
      if (store) {
        stores[i] = std::move(*store);
      } else {
        errors[i] = store.error().message;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kInstances; ++i) EXPECT_TRUE(stores[i]) << errors[i];
  EXPECT_EQ(query("SELECT count(*) FROM schema_version"), "1");
  EXPECT_EQ(query("SELECT version FROM schema_version"), std::to_string(kSchemaVersion));
  ASSERT_TRUE(stores[0] && stores[7]);
  EXPECT_TRUE(*stores[0]->insert_account_if_new(account("id-1", "a@example.com")));
  EXPECT_TRUE(*stores[7]->account_by_id("id-1"));
}

// A lost connection fails the call in progress with a plain "database unavailable" (nothing of
// the URL, its password or the server's address), and the next call connects afresh.
TEST_P(PgStoreTest, LostConnectionsFailOneCallWithoutSecretsThenTheNextOneWorks) {
  const std::string secret = "s3cret-word";
  const std::string url = database_ + "&password=" + secret;
  auto opened = open_store(url);
  ASSERT_TRUE(opened) << opened.error().message;
  ProxyStore& store = **opened;
  const std::string db = test::PgServer::database_of(database_);

  struct Case {
    const char* name;
    std::function<void()> lose;
  };
  const Case cases[] = {
      {"backend terminated",
       [&] {
         server_->query(
             "postgres",
             "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");
       }},
      {"server restarted", [&] { server_->restart(); }},
  };
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several connections in the pool, all of them lost at once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back(
          [&] { ASSERT_TRUE(store.take_unit("acct", "2026-01-0" + std::to_string(day), 100)); });
    }
    for (auto& thread : threads) thread.join();
    c.lose();

    auto failed = store.take_unit("acct", "2026-01-0" + std::to_string(day), 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ProxyError::Kind::Unavailable);
    EXPECT_EQ(failed.error().message, "database unavailable");

    EXPECT_TRUE(store.ping());
    auto next = store.take_unit("acct", "2026-01-0" + std::to_string(day), 100);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(*next);
    EXPECT_EQ(query("SELECT count FROM usage WHERE day = '2026-01-0" + std::to_string(day) + "'"),
              "5");
    ++day;
  }
}

TEST(StoreFactory, DatabaseSettingsAreShownWithoutPasswords) {
  struct Case {
    const char* setting;
    const char* shown;
  };
  const Case cases[] = {
      {"/var/lib/pebblet-proxy/proxy.sqlite", "/var/lib/pebblet-proxy/proxy.sqlite"},
      {"postgresql://proxy:pa:ss@db.example:5432/pebblet",
       "postgresql://proxy:***@db.example:5432/pebblet"},
      {"postgres://proxy@db.example/pebblet", "postgres://proxy@db.example/pebblet"},
      {"postgresql://db.example/pebblet?user=proxy&password=pw&sslmode=require",
       "postgresql://db.example/pebblet?user=proxy&password=***&sslmode=require"},
      {"postgresql://u:p%40ss@h/d?password=x", "postgresql://u:***@h/d?password=***"},
      {"postgresql:///pebblet?host=/run/postgresql", "postgresql:///pebblet?host=/run/postgresql"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_database(c.setting), c.shown) << c.setting;
  }
}

TEST(StoreFactory, UnreachableOrMalformedServersAreRefusedWithoutThePassword) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"postgresql://proxy:hunter22@/pebblet?host=/nonexistent-folder&port=1", "cannot be reached"},
      {"postgresql://proxy:hunter22@host:notaport%zz/pebblet", "is not a valid PostgreSQL URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto store = open_store(c.url);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, ProxyError::Kind::Internal);
    EXPECT_NE(store.error().message.find(c.expected), std::string::npos) << store.error().message;
    EXPECT_NE(store.error().message.find("PEBBLET_PROXY_DATABASE"), std::string::npos);
    EXPECT_EQ(store.error().message.find("hunter22"), std::string::npos) << store.error().message;
  }
}
}  // namespace
}  // namespace pebblet::proxy
