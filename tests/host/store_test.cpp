/*
 * Tests the conversation store Db against real SQLite files in a per-test temporary folder. It
 * covers first and later starts, which messages and history each session sees and in what order,
 * memory lookup, setting damaged files aside, error texts, file modes and lock contention. RawDb
 * opens a second, independent connection that the tests use both to inspect rows and to write rows
 * Db would not produce, such as chosen timestamps or invalid text. StoreTest::open_db throws on
 * any open failure, so tests that check failures call Db::open directly. Several cases open the
 * same folder twice to act as two starts of the host.
 */
#include "store/db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace pebblet {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// Version-4 form: the third group starts with 4, the fourth with 8, 9, a or b, and all hex digits
// are lower-case.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// A UTC time with an optional fraction of one to nine digits whose last digit is not zero, so
// "07.250Z" fails while "07.25Z" and "07Z" match.
const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)");

// A second, independent connection to the database file, as another program would hold it.
class RawDb {
 public:
  // Opened read-write without SQLITE_OPEN_CREATE, so a missing file is an error here rather than a
  // new empty database.
  explicit RawDb(const fs::path& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // The handle is owned before rc is checked, so it is closed even when opening failed; its
    // error message is read before the throw destroys it.
    db_.reset(raw);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(raw));
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
    // The message is copied before sqlite3_free releases it; sqlite3_free accepts null.
    std::string text = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) throw std::runtime_error(text + " in " + sql);
  }

  // Every row of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    // Called once per result row; returning 0 lets sqlite3_exec go on to the next row.
    auto collect = [](void* target, int n, char** values, char**) {
      auto& all = *static_cast<std::vector<std::vector<std::string>>*>(target);
      all.emplace_back();
      for (int i = 0; i < n; ++i) all.back().push_back(values[i] ? values[i] : "NULL");
      return 0;
    };
    char* message = nullptr;
    int rc = sqlite3_exec(db_.get(), sql.c_str(), collect, &out, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) throw std::runtime_error(text + " in " + sql);
    return out;
  }

  // at() throws when the query returns no row, instead of reading past the end.
  std::string scalar(const std::string& sql) { return rows(sql).at(0).at(0); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

class StoreTest : public ::testing::Test {
 protected:
  // A nested path below the temp folder, so Db::open must create the missing parent folders.
  fs::path data_dir() const { return tmp_.path() / "share" / "dev.pebblet.Pebblet"; }
  fs::path db_path() const { return data_dir() / kDatabaseFileName; }

  // Throws on failure, so a failed open fails the test with the error's text.
  Db open_db() {
    auto db = Db::open(data_dir());
    if (!db) throw std::runtime_error(db.error().display());
    return *db;
  }

  TempDir tmp_;
};

TEST_F(StoreTest, FirstStartCreatesTheFileTablesAndOneSession) {
  Db db = open_db();
  EXPECT_EQ(db.path, db_path());
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  EXPECT_TRUE(std::regex_match(db.session_id, kUuid)) << db.session_id;

  RawDb raw(db_path());
  // Exactly three tables, listed by name.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"memory"}, {"messages"}, {"sessions"}}));
  auto sessions = raw.rows("SELECT id, started_at, ended_at FROM sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0][0], db.session_id);
  EXPECT_TRUE(std::regex_match(sessions[0][1], kTimestamp)) << sessions[0][1];
  // The session just started has no end time; SQLite's null reaches the test as "NULL" through
  // RawDb::rows.
  EXPECT_EQ(sessions[0][2], "NULL");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM messages"), "0");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM memory"), "0");
  // Read through a second connection, the file reports write-ahead logging.
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, SecondStartAddsASessionAndSeesOnlyItsOwnMessages) {
  Db first = open_db();
  ASSERT_TRUE(first.insert_message("user", "前回の話"));
  // A second open of the same folder acts as a restart and starts a new session.
  Db second = open_db();
  EXPECT_NE(first.session_id, second.session_id);

  auto recent = second.recent_messages(12);
  ASSERT_TRUE(recent) << recent.error().display();
  // The first session's message is in the file, as the raw count below shows, but recent_messages
  // reads only the current session's messages.
  EXPECT_THAT(*recent, IsEmpty());

  ASSERT_TRUE(second.insert_message("user", "こんにちは"));
  recent = second.recent_messages(12);
  ASSERT_TRUE(recent);
  EXPECT_THAT(*recent, ElementsAre(Pair("user", "こんにちは")));

  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sessions"), "2");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM messages"), "2");
}

// The history shown at start spans restarts (the model's turns do not: see above) and says which
// messages are this start's.
TEST_F(StoreTest, RecentHistoryCrossesRestartsAndSkipsBlankReplies) {
  Db first = open_db();
  ASSERT_TRUE(first.insert_message("user", "前回の話"));
  ASSERT_TRUE(first.insert_message("assistant", ""));  // a stream cancelled before any text
  ASSERT_TRUE(first.insert_message("assistant", "うん、覚えてる"));
  Db second = open_db();
  ASSERT_TRUE(second.insert_message("user", "ただいま"));

  struct Case {
    std::uint64_t limit;
    std::vector<std::pair<std::string, bool>> want;  // content, this_session
  };
  const Case cases[] = {
      {20, {{"前回の話", false}, {"うん、覚えてる", false}, {"ただいま", true}}},
      {2, {{"うん、覚えてる", false}, {"ただいま", true}}},
      {0, {}},
  };
  for (const auto& c : cases) {
    // The limit counts only kept messages: with 2, the blank reply is skipped and the two newest
    // non-blank messages remain.
    auto history = second.recent_history(c.limit);
    ASSERT_TRUE(history) << history.error().display();
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& m : *history) got.emplace_back(m.content, m.this_session);
    EXPECT_EQ(got, c.want) << "limit " << c.limit;
  }
  auto history = second.recent_history(20);
  ASSERT_TRUE(history);
  // Index 1 with limit 20 is "うん、覚えてる", the second non-blank message.
  EXPECT_EQ((*history)[1].role, "assistant");
  EXPECT_TRUE(std::regex_match((*history)[1].created_at, kTimestamp)) << (*history)[1].created_at;
  // The store that could not be opened says why instead of showing an empty past.
  EXPECT_FALSE(Db::unavailable(QuilloError::plain("no store")).recent_history(20));
}

TEST_F(StoreTest, RecentMessagesAreTheNewestOldestFirst) {
  Db db = open_db();
  for (const char* text : {"A", "B", "C"}) {
    // Stored as user A, assistant B, user C.
    ASSERT_TRUE(db.insert_message(text[0] == 'B' ? "assistant" : "user", text));
  }
  struct Case {
    std::uint64_t limit;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Limits at and above 2^63 do not fit SQLite's signed 64-bit integers; they must still return
  // every message, not an error or nothing.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{"user", "C"}}},
      {2, {{"assistant", "B"}, {"user", "C"}}},
      {3, {{"user", "A"}, {"assistant", "B"}, {"user", "C"}}},
      {12, {{"user", "A"}, {"assistant", "B"}, {"user", "C"}}},
      {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1,
       {{"user", "A"}, {"assistant", "B"}, {"user", "C"}}},
      {std::numeric_limits<std::uint64_t>::max(),
       {{"user", "A"}, {"assistant", "B"}, {"user", "C"}}},
  };
  for (const auto& c : cases) {
    auto recent = db.recent_messages(c.limit);
    ASSERT_TRUE(recent) << "limit " << c.limit << ": " << recent.error().display();
    EXPECT_EQ(*recent, c.want) << "limit " << c.limit;
  }
}

// Timestamps drop trailing zeros of the fraction, so their text order is not their time order:
// "07.25Z" (earlier) sorts after "07.253Z". Equal timestamps are common too. The history must
// follow the order in which messages were stored.
TEST_F(StoreTest, OrderIsInsertionOrderWhateverTheTimestampsSay) {
  Db db = open_db();
  RawDb raw(db_path());
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"first", "2025-01-31T09:05:07.25Z"}, {"second", "2025-01-31T09:05:07.253Z"},
      {"third", "2025-01-31T09:05:07Z"},    {"fourth", "2025-01-31T09:05:07Z"},
      {"fifth", "2025-01-31T09:05:07Z"},
  };
  int n = 0;
  for (const auto& [content, created_at] : rows) {
    // Inserts bypass Db so created_at can be chosen. The five values assume the table's columns
    // are id, session_id, role, content and created_at, in that order.
    raw.exec("INSERT INTO messages VALUES ('m" + std::to_string(n++) + "', '" + db.session_id +
             "', 'user', '" + content + "', '" + created_at + "')");
  }
  auto last_two = db.recent_messages(2);
  ASSERT_TRUE(last_two);
  // By text, "07Z" sorts after both fractional stamps because 'Z' follows '.', so only insertion
  // order puts fourth and fifth last.
  EXPECT_THAT(*last_two, ElementsAre(Pair("user", "fourth"), Pair("user", "fifth")));
  auto last_four = db.recent_messages(4);
  ASSERT_TRUE(last_four);
  // Text order would also put "second" before "first"; insertion order keeps "first" out of the
  // last four.
  EXPECT_THAT(*last_four, ElementsAre(Pair("user", "second"), Pair("user", "third"),
                                      Pair("user", "fourth"), Pair("user", "fifth")));
}

TEST_F(StoreTest, InsertStoresRoleAndContentExactlyWithFreshIds) {
  Db db = open_db();
  const std::string blank = "  \n \n  ";
  // Built with an explicit length so the string keeps its NUL and the trailing "b"; a plain
  // literal would stop at the NUL.
  const std::string with_nul("a\0b", 3);
  std::set<std::string> ids;
  for (const auto& [role, content] : std::vector<std::pair<std::string, std::string>>{
           {"user", blank}, {" narrator ", with_nul}, {"", "ずんだもんなのだ😀"}}) {
    auto id = db.insert_message(role, content);
    ASSERT_TRUE(id) << id.error().display();
    // 36 characters: 32 hex digits and four hyphens.
    EXPECT_EQ(id->size(), 36u);
    EXPECT_TRUE(std::regex_match(*id, kUuid)) << *id;
    ids.insert(*id);
  }
  // Three inserts gave three distinct ids.
  EXPECT_EQ(ids.size(), 3u);

  auto recent = db.recent_messages(3);
  ASSERT_TRUE(recent) << recent.error().display();
  // Blank content, the padded role, the NUL and the empty role come back byte for byte.
  EXPECT_THAT(*recent, ElementsAre(Pair("user", blank), Pair(" narrator ", with_nul),
                                   Pair("", "ずんだもんなのだ😀")));

  RawDb raw(db_path());
  for (const auto& row : raw.rows("SELECT session_id, created_at FROM messages")) {
    EXPECT_EQ(row[0], db.session_id);
    EXPECT_TRUE(std::regex_match(row[1], kTimestamp)) << row[1];
  }
}

TEST_F(StoreTest, TextThatIsNotUtf8IsRefusedOnReading) {
  Db db = open_db();
  RawDb raw(db_path());
  // The hex literal cast to TEXT stores bytes that SQLite does not check; Db is expected to reject
  // them when reading rather than return them.
  raw.exec("INSERT INTO messages VALUES ('m1', '" + db.session_id +
           "', 'user', CAST(x'6869ff' AS TEXT), '2025-01-31T09:05:07Z')");
  auto recent = db.recent_messages(12);
  ASSERT_FALSE(recent);
  EXPECT_EQ(recent.error().kind(), QuilloError::Kind::Sqlite);
  // The error names the column that held the bad text.
  EXPECT_THAT(recent.error().display(), HasSubstr("content"));
}

TEST_F(StoreTest, MemoryIsLookedUpByKeyAcrossSessions) {
  Db db = open_db();
  auto none = db.get_memory("user_profile");
  ASSERT_TRUE(none) << none.error().display();
  // A missing key is a success holding nullopt, not an error.
  EXPECT_EQ(*none, std::nullopt);

  // Written by another connection and read by a later open, so memory is not tied to the session
  // that wrote it.
  RawDb(db_path()).exec(
      "INSERT INTO memory VALUES ('user_profile', '{\"name\":\"太郎\"}', '2025-01-31T09:05:07Z')");
  Db later = open_db();
  auto found = later.get_memory("user_profile");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>("{\"name\":\"太郎\"}"));
  // A key is a value, never SQL.
  auto odd = later.get_memory("x' OR '1'='1");
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, std::nullopt);
}

TEST_F(StoreTest, ReopeningKeepsEarlierRows) {
  Db db = open_db();
  ASSERT_TRUE(db.insert_message("user", "keep me"));
  // The result is discarded; the reopen only has to leave the earlier row in place.
  open_db();
  EXPECT_EQ(RawDb(db_path()).scalar("SELECT content FROM messages"), "keep me");
}

// Two damaged files in a row (often within the same second): each is kept, neither overwritten.
TEST_F(StoreTest, MalformedFilesAreMovedAsideAndNeverOverwritten) {
  // The optional "-N" suffix lets a second file set aside within the same second get its own name.
  const std::regex kept_name(R"(pebblet\.sqlite\.damaged-\d{8}T\d{6}Z(-\d+)?)");
  std::set<fs::path> kept;
  fs::create_directories(data_dir());
  // The second file begins like an SQLite header but is not one; both must be recognised as not a
  // database.
  for (const std::string& bytes : {std::string(4096, 'x'), std::string("SQLite format 2")}) {
    test::write_file(db_path(), bytes);
    Db db = open_db();
    ASSERT_TRUE(db.set_aside);
    EXPECT_EQ(db.set_aside->reason, "file is not a database");
    EXPECT_EQ(db.set_aside->kept_as.parent_path(), data_dir());
    EXPECT_TRUE(std::regex_match(db.set_aside->kept_as.filename().string(), kept_name))
        << db.set_aside->kept_as;
    // The kept file holds the damaged bytes unchanged.
    EXPECT_EQ(test::read_file(db.set_aside->kept_as), bytes);
    kept.insert(db.set_aside->kept_as);
    // The fresh store at the original path accepts writes after the move.
    ASSERT_TRUE(db.insert_message("user", "fresh"));
  }
  // Two distinct paths, so the second move did not overwrite the first.
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_FALSE(open_db().set_aside);  // a sound store stays where it is
}

TEST_F(StoreTest, DirectoryThatCannotBeCreatedIsAnIoErrorNamingIt) {
  // A plain file where a parent folder should be makes folder creation fail with ENOTDIR.
  test::write_file(tmp_.path() / "share", "a file, not a folder");
  auto db = Db::open(data_dir());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), QuilloError::Kind::Io);
  EXPECT_EQ(db.error().display(), "io error: cannot create the conversation store's folder " +
                                      data_dir().string() + ": Not a directory (os error 20)");
}

TEST_F(StoreTest, ReadOnlyDirectoryFailsNamingTheFileAndWhatToDo) {
  // Root ignores permission bits, so the open would succeed and the case would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
  fs::create_directories(data_dir());
  // The owner keeps only read and search, so SQLite cannot create the database file in it.
  fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  auto db = Db::open(data_dir());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), QuilloError::Kind::Sqlite);
  EXPECT_EQ(db.error().display(),
            "sqlite error: cannot open the conversation store " + db_path().string() +
                ": unable to open database file; make the file and its folder readable and "
                "writable for this user, then restart Pebblet");
}

TEST_F(StoreTest, DamagedFileThatCannotBeMovedIsNamedAndLeftInPlace) {
  if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
  fs::create_directories(data_dir());
  test::write_file(db_path(), std::string(4096, 'x'));
  // The folder is made read-only after the damaged file exists, so the file can be detected but
  // not renamed.
  fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  auto db = Db::open(data_dir());
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().display(),
              HasSubstr("the conversation store " + db_path().string() +
                        " is damaged (file is not a database) and could not be renamed: "
                        "Permission denied"));
  // The damaged file is left in place byte for byte.
  EXPECT_EQ(test::read_file(db_path()), std::string(4096, 'x'));
}

// New folders and files hold private chat history: only the user may read them, whatever the
// process's file-creation mask. Folders that were there before keep their modes.
TEST_F(StoreTest, NewFoldersAndFilesArePrivateToTheUser) {
  const fs::path home = tmp_.path() / "home";
  fs::create_directory(home);
  // Mode 0755 on a folder that already exists; the test checks that it is kept.
  fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path dir = home / ".local" / "share" / "dev.pebblet.Pebblet";
  // With the mask at zero nothing is masked off, so the 0700 and 0600 checked below must come from
  // Db::open itself. The mask is restored before any ASSERT could return early and leave it at
  // zero.
  const mode_t saved_mask = ::umask(0);
  auto db = Db::open(dir);
  ::umask(saved_mask);
  ASSERT_TRUE(db) << db.error().display();

  auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masks off the file-type bits, leaving the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(home), 0755u);
  // Every folder Db::open had to create is checked, not only the last.
  for (const fs::path& made : {home / ".local", home / ".local" / "share", dir}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  // The write-ahead log and its index exist while the store is open.
  for (const char* name : {"pebblet.sqlite", "pebblet.sqlite-wal", "pebblet.sqlite-shm"}) {
    // db is still open here, which keeps the -wal and -shm files present.
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
}

TEST(StoreUnavailable, EveryOperationAnswersWithTheReason) {
  const QuilloError why =
      QuilloError::sqlite("cannot open the conversation store /x/pebblet.sqlite");
  // A Db that holds only the reason it could not be opened.
  Db db = Db::unavailable(why);
  auto inserted = db.insert_message("user", "hello");
  ASSERT_FALSE(inserted);
  // The same error, compared by value, comes back from every operation.
  EXPECT_EQ(inserted.error(), why);
  auto recent = db.recent_messages(12);
  ASSERT_FALSE(recent);
  EXPECT_EQ(recent.error(), why);
  auto memory = db.get_memory("user_profile");
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error(), why);
}

// Waits out the 5-second busy timeout once.
TEST_F(StoreTest, InsertFailsWhileAnotherConnectionHoldsTheWriteLock) {
  Db db = open_db();
  RawDb other(db_path());
  // BEGIN IMMEDIATE takes the write lock at once rather than at the first write.
  other.exec("BEGIN IMMEDIATE");
  auto id = db.insert_message("user", "blocked");
  ASSERT_FALSE(id);
  // After the busy timeout the insert gives up with SQLite's locked message.
  EXPECT_EQ(id.error().display(), "sqlite error: database is locked");

  // Reading is not blocked by a writer, and the failed insert left nothing behind.
  auto recent = db.recent_messages(12);
  // In WAL mode a reader does not wait for a writer.
  ASSERT_TRUE(recent) << recent.error().display();
  EXPECT_THAT(*recent, IsEmpty());

  // Releasing the lock lets the next insert succeed without reopening.
  other.exec("ROLLBACK");
  EXPECT_TRUE(db.insert_message("user", "after"));
}

}  // namespace
}  // namespace pebblet
