// A damaged or unreachable conversation store must not keep the host from starting: the
// configuration commands never need the store, a malformed file is kept under a new name and a
// fresh store replaces it, and a store that cannot be opened at all is named in the error of the
// commands that need it. Each case runs the real host start (`pebblet call -`) on real files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Sends what the host writes to std::cerr (its start-up notices) into a string instead.
class CaptureCerr {
 public:
  CaptureCerr() : saved_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~CaptureCerr() { std::cerr.rdbuf(saved_); }
  std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* saved_;
};

// Rows of one table of a database file, read by a connection of the test's own.
long long count_rows(const fs::path& path, const std::string& table) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(raw));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, ("SELECT count(*) FROM " + table).c_str(), -1, &stmt, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(raw));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(stmt, &sqlite3_finalize);
  if (sqlite3_step(stmt) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(raw));
  return sqlite3_column_int64(stmt, 0);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st.st_mode & 07777;
}

// Every file of a folder (not recursing) with its bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().filename()] = test::read_file(entry.path());
  }
  return files;
}

// A store with some history, closed so that its write-ahead log is folded into the file.
void make_store_with_history(const fs::path& data_dir) {
  auto db = Db::open(data_dir);
  if (!db) throw std::runtime_error(db.error().display());
  for (int i = 0; i < 200; ++i) {
    if (!db->insert_message("user", "前の会話 " + std::to_string(i) + std::string(300, '.'))) {
      throw std::runtime_error("insert failed");
    }
  }
}

struct Damage {
  const char* name;
  // Damages the store in the data folder; `db` is the database file's path.
  std::function<void(const fs::path& data_dir, const fs::path& db)> apply;
  // A malformed file, to be moved aside; otherwise a store that cannot be opened at all.
  bool malformed;
  // For a store that cannot be opened: what the error tells the user to do.
  const char* remedy;
  // Permission bits do not bind root, as whom the tests run in CI.
  bool needs_non_root;
};
void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

class DamagedStore : public ::testing::TestWithParam<Damage> {
 protected:
  fs::path data_dir() const { return tmp_.path() / "data"; }
  fs::path db_path() const { return data_dir() / kDatabaseFileName; }

  // One host start running the given JSON lines; the answers in order.
  std::vector<Json> run_host(const std::vector<Json>& requests) {
    std::string input;
    for (const auto& request : requests) input += dump_compact(request) + "\n";
    std::istringstream in(input);
    std::ostringstream out, err;
    CaptureCerr notices;
    const std::vector<std::string> args = {"-"};
    status_ = run_call(dirs_, std::make_unique<MemoryVault>(), args, in, out, err);
    err_ = err.str();
    notices_ = notices.text();
    std::vector<Json> answers;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
    return answers;
  }

  test::TempDir tmp_;
  AppDirs dirs_{tmp_.path() / "config", tmp_.path() / "data", tmp_.path() / "cache",
                tmp_.path() / "run"};
  int status_ = -1;
  std::string err_;
  std::string notices_;
};

TEST_P(DamagedStore, HostStartsConfigurationWorksAndNothingIsLost) {
  const Damage& damage = GetParam();
  if (damage.needs_non_root && geteuid() == 0) {
    GTEST_SKIP() << "runs as root, whom a read-only folder does not stop";
  }
  fs::create_directories(data_dir());
  damage.apply(data_dir(), db_path());
  const auto before = files_in(data_dir());

  testing::FakeServer chat;
  chat.reply("/v1/chat/completions",
             {200, R"({"choices":[{"message":{"role":"assistant","content":"おかえり"}}]})"});
  QuilloConfig cfg = default_config();
  cfg.provider = Provider::Grok;
  cfg.grok.api_key = "xai-test";
  cfg.grok.base_url = chat.base_url();
  cfg.status = UserStatus::Gaming;

  const auto answers = run_host({
      {{"cmd", "get_config"}},
      {{"cmd", "save_config"}, {"args", {{"cfg", config_to_json(cfg)}}}},
      {{"cmd", "get_config"}},
      {{"cmd", "send_text_message"}, {"args", {{"text", "ただいま"}}}},
  });
  ASSERT_EQ(status_, 0) << err_;
  EXPECT_EQ(err_, "");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0]["ok"]["provider"], "open_ai") << answers[0];
  EXPECT_EQ(answers[1], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[2]["ok"], config_to_json(cfg));

  std::vector<fs::path> damaged_copies;
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    const std::string name = entry.path().filename();
    if (name.find(".damaged-") != std::string::npos && !name.ends_with("-wal") &&
        !name.ends_with("-shm")) {
      damaged_copies.push_back(entry.path());
    }
  }

  if (damage.malformed) {
    // The damaged file and its write-ahead log under the new name, byte for byte. The "-shm"
    // index moves with them too; it holds no data of its own (any reader rebuilds it from the
    // log), and SQLite's own look at the file may have rewritten it.
    ASSERT_EQ(damaged_copies.size(), 1u);
    const fs::path kept = damaged_copies[0];
    EXPECT_TRUE(std::regex_match(kept.filename().string(),
                                 std::regex(R"(pebblet\.sqlite\.damaged-\d{8}T\d{6}Z)")))
        << kept;
    for (const auto& [name, bytes] : before) {
      const std::string moved_name =
          kept.filename().string() + name.substr(strlen(kDatabaseFileName));
      ASSERT_TRUE(fs::exists(data_dir() / moved_name)) << moved_name;
      if (moved_name.ends_with("-shm")) continue;
      EXPECT_TRUE(test::read_file(data_dir() / moved_name) == bytes) << moved_name << " changed";
    }
    // One notice says what happened and where the old file went.
    EXPECT_THAT(notices_, HasSubstr(db_path().string() + " was damaged ("));
    EXPECT_THAT(notices_, HasSubstr("it is kept as " + kept.string()));

    // The fresh store works: the turn is answered and both its messages are stored.
    EXPECT_EQ(answers[3], (Json{{"ok", {{"assistant_text", "おかえり"}}}}));
    EXPECT_EQ(count_rows(db_path(), "sessions"), 1);
    EXPECT_EQ(count_rows(db_path(), "messages"), 2);
    EXPECT_EQ(mode_of(db_path()), 0600u);
  } else {
    EXPECT_THAT(damaged_copies, IsEmpty());
    const std::string error = answers[3].value("error", "");
    EXPECT_THAT(error, HasSubstr("sqlite error: cannot open the conversation store " +
                                 db_path().string() + ": "));
    EXPECT_THAT(error, HasSubstr(std::string(damage.remedy) + ", then restart Pebblet"));
    EXPECT_THAT(notices_, HasSubstr(error));
    // Refused before anything went out; whatever stands at the path is left as it was.
    EXPECT_EQ(chat.request_count(), 0u);
    EXPECT_EQ(files_in(data_dir()), before);
    if (fs::is_directory(db_path())) {
      EXPECT_EQ(test::read_file(db_path() / "notes.txt"), "mine");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStore,
    ::testing::Values(Damage{"NotADatabase",
                             [](const fs::path&, const fs::path& db) {
                               test::write_file(db, std::string(4096, 'x'));
                               // Companions of an earlier run go with it: a log left beside the
                               // fresh store would be replayed into it.
                               test::write_file(db.string() + "-wal", "log bytes");
                               test::write_file(db.string() + "-shm", std::string(64, '\0'));
                             },
                             true, nullptr, false},
                      Damage{"BadHeader",
                             [](const fs::path& dir, const fs::path& db) {
                               make_store_with_history(dir);
                               std::string bytes = test::read_file(db);
                               bytes.replace(0, 16, "Not SQLite here!");
                               test::write_file(db, bytes);
                             },
                             true, nullptr, false},
                      Damage{"Truncated",
                             [](const fs::path& dir, const fs::path& db) {
                               make_store_with_history(dir);
                               const std::string bytes = test::read_file(db);
                               ASSERT_GT(bytes.size(), 8192u);
                               test::write_file(db, bytes.substr(0, bytes.size() / 2));
                             },
                             true, nullptr, false},
                      Damage{"InteriorPagesOverwritten",
                             [](const fs::path& dir, const fs::path& db) {
                               make_store_with_history(dir);
                               // The header and the schema page stay sound: only reading the
                               // messages' pages finds the damage.
                               std::string bytes = test::read_file(db);
                               ASSERT_GT(bytes.size(), 6 * 4096u);
                               bytes.replace(3 * 4096, 3 * 4096, std::string(3 * 4096, '\x5a'));
                               test::write_file(db, bytes);
                             },
                             true, nullptr, false},
                      Damage{"CutWithinTheHeader",
                             [](const fs::path& dir, const fs::path& db) {
                               make_store_with_history(dir);
                               test::write_file(db, test::read_file(db).substr(0, 10));
                             },
                             true, nullptr, false},
                      Damage{"FolderInItsPlace",
                             [](const fs::path&, const fs::path& db) {
                               fs::create_directory(db);
                               test::write_file(db / "notes.txt", "mine");
                             },
                             false, "a folder stands in its place: move that folder away", false},
                      Damage{"ReadOnlyFolder",
                             [](const fs::path& dir, const fs::path&) {
                               make_store_with_history(dir);
                               fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
                             },
                             false,
                             "make the file and its folder readable and writable for this user",
                             true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pebblet
