// The SQLite store on real files: schema versions, the atomic conditional writes, and several
// connections on one file at once.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/sqlite_store.hpp"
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

TEST(SqliteStoreSchema, FileAtVersionOneReopensWithItsData) {
  TempDir dir;
  const fs::path path = dir.path() / "proxy.sqlite";
  {
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(*store->insert_account_if_new(account("id-1", "a@example.com")));
    ASSERT_TRUE(*store->take_unit("id-1", "2026-01-01", 10));
  }
  ASSERT_EQ(raw_query(path, "SELECT version FROM schema_version"), "1");

  auto reopened = open_ok(path);
  ASSERT_TRUE(reopened);
  auto found = reopened->account_by_email("a@example.com");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "id-1");
  EXPECT_EQ(raw_query(path, "SELECT count(*) FROM schema_version"), "1");
  EXPECT_EQ(raw_query(path, "SELECT count FROM usage"), "1");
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
  TempDir dir;
  const fs::path newer = dir.path() / "proxy.sqlite";
  raw_exec(newer,
           "CREATE TABLE schema_version (version INTEGER NOT NULL);"
           "INSERT INTO schema_version VALUES (2);");
  ASSERT_FALSE(SqliteProxyStore::open(newer));
  EXPECT_EQ(raw_query(newer, "SELECT version FROM schema_version"), "2");
  EXPECT_EQ(raw_query(newer, "SELECT count(*) FROM sqlite_master WHERE name = 'accounts'"), "0");
}

TEST(SqliteStoreAccounts, SecondAccountForAnAddressIsNotInserted) {
  TempDir dir;
  auto store = open_ok(dir.path() / "proxy.sqlite");
  ASSERT_TRUE(store);
  EXPECT_TRUE(*store->insert_account_if_new(account("id-1", "a@example.com")));
  EXPECT_FALSE(*store->insert_account_if_new(account("id-2", "a@example.com")));
  EXPECT_FALSE(*store->account_by_id("id-2"));
  EXPECT_EQ((*store->account_by_id("id-1"))->email, "a@example.com");
}

// Two stores on one file stand for two connections (or two proxy processes): the allowance must
// hold across them, which a read-then-write would not guarantee.
TEST(SqliteStoreAllowance, ExactlyTheLimitIsGrantedUnderEightThreadsOnTwoConnections) {
  TempDir dir;
  const fs::path path = dir.path() / "proxy.sqlite";
  auto first = open_ok(path);
  auto second = open_ok(path);
  ASSERT_TRUE(first && second);
  constexpr int kLimit = 300;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 100;  // 800 calls for 300 units
  std::atomic<int> granted{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SqliteProxyStore& store = t % 2 == 0 ? *first : *second;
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
  EXPECT_EQ(raw_query(path, "SELECT count FROM usage WHERE account_id = 'acct'"),
            std::to_string(kLimit));
}

TEST(SqliteStoreAllowance, DaysAndAccountsCountApartAndZeroGrantsNothing) {
  TempDir dir;
  auto store = open_ok(dir.path() / "proxy.sqlite");
  ASSERT_TRUE(store);
  EXPECT_TRUE(*store->take_unit("a", "2026-05-05", 1));
  EXPECT_FALSE(*store->take_unit("a", "2026-05-05", 1));
  EXPECT_TRUE(*store->take_unit("a", "2026-05-06", 1));
  EXPECT_TRUE(*store->take_unit("b", "2026-05-05", 1));
  EXPECT_FALSE(*store->take_unit("c", "2026-05-05", 0));
}

TEST(SqliteStoreCodes, RecentCodeStaysAndOlderOneIsReplacedWithFreshTries) {
  TempDir dir;
  auto store = open_ok(dir.path() / "proxy.sqlite");
  ASSERT_TRUE(store);
  ASSERT_TRUE(*store->put_code_unless_recent("a@x.com", code_at(1000, 1), 940));
  ASSERT_TRUE(*store->take_code_try("a@x.com", 1001, 5));

  // Created at 1000, so a request whose limit says "not after 999" must not replace it.
  EXPECT_FALSE(*store->put_code_unless_recent("a@x.com", code_at(1059, 2), 999));
  auto kept = store->take_code_try("a@x.com", 1059, 5);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->code_hash, std::vector<unsigned char>(32, 1));
  EXPECT_EQ((*kept)->tries, 2);

  EXPECT_TRUE(*store->put_code_unless_recent("a@x.com", code_at(1060, 3), 1000));
  auto replaced = store->take_code_try("a@x.com", 1060, 5);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->code_hash, std::vector<unsigned char>(32, 3));
  EXPECT_EQ((*replaced)->tries, 1);
}

TEST(SqliteStoreCodes, TriesStopAtTheLimitEvenWhenTakenAtOnce) {
  TempDir dir;
  auto store = open_ok(dir.path() / "proxy.sqlite");
  ASSERT_TRUE(store);
  ASSERT_TRUE(*store->put_code_unless_recent("a@x.com", code_at(1000, 1), 0));
  std::atomic<int> handed_out{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto got = store->take_code_try("a@x.com", 1001, 5);
        if (got && *got) ++handed_out;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(handed_out.load(), 5);
}

TEST(SqliteStoreCodes, ExpiredCodesAreNotHandedOutAndAreSwept) {
  TempDir dir;
  const fs::path path = dir.path() / "proxy.sqlite";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(*store->put_code_unless_recent("a@x.com", code_at(1000, 1), 0));  // until 1600
  ASSERT_TRUE(*store->put_code_unless_recent("b@x.com", code_at(1500, 1), 0));  // until 2100
  EXPECT_TRUE(*store->take_code_try("a@x.com", 1599, 5));
  EXPECT_FALSE(*store->take_code_try("a@x.com", 1600, 5));
  ASSERT_TRUE(store->delete_expired_codes(1600));
  EXPECT_EQ(raw_query(path, "SELECT group_concat(email) FROM codes"), "b@x.com");
}

TEST(SqliteStoreCodes, DeleteLeavesANewerCodeInPlace) {
  TempDir dir;
  auto store = open_ok(dir.path() / "proxy.sqlite");
  ASSERT_TRUE(store);
  ASSERT_TRUE(*store->put_code_unless_recent("a@x.com", code_at(1000, 2), 0));
  ASSERT_TRUE(store->delete_code("a@x.com", std::vector<unsigned char>(32, 1)));
  EXPECT_TRUE(*store->take_code_try("a@x.com", 1001, 5));
  ASSERT_TRUE(store->delete_code("a@x.com", std::vector<unsigned char>(32, 2)));
  EXPECT_FALSE(*store->take_code_try("a@x.com", 1001, 5));
}

}  // namespace
}  // namespace pebblet::proxy
