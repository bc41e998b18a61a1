// Sign-up by e-mail code, login and the daily allowance, on a real SQLite file with real libsodium
// (Argon2id at its minimum cost, for speed) and an injected clock.

#include "proxy/accounts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "proxy/passwords.hpp"
#include "proxy/sqlite_store.hpp"
#include "proxy_test_support.hpp"

namespace pebblet::proxy {
namespace {

namespace fs = std::filesystem;
using Kind = ProxyError::Kind;
using std::chrono::minutes;
using std::chrono::seconds;

// Records the codes it is asked to send; can be told to fail the next sends.
class RecordingMailer final : public Mailer {
 public:
  // A failure set through fail_with is returned without recording anything, so a failed send
  // leaves count() and last() unchanged; otherwise the address and code are appended in the order
  // the sends arrive.
  Expected<void, MailError> send_code(std::string_view email, std::string_view code) override {
    std::lock_guard lock(mutex_);
    if (fail_with_) return Unexpected{*fail_with_};
    sent_.emplace_back(std::string(email), std::string(code));
    return {};
  }
  // Answers the most recent send, or a pair of empty strings when nothing was sent, so request()
  // yields an empty code instead of failing when request_code was refused.
  std::pair<std::string, std::string> last() {
    std::lock_guard lock(mutex_);
    return sent_.empty() ? std::pair<std::string, std::string>{} : sent_.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  // The failure stays in effect for every later send until it is cleared with std::nullopt.
  void fail_with(std::optional<MailError> error) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(error);
  }

 private:
  // Guards both sent_ and fail_with_, because the racing tests reach the mailer from several
  // threads at once.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::optional<MailError> fail_with_;
};

constexpr const char* kPassword = "correct horse battery";

class AccountsTest : public ::testing::Test {
 protected:
  // Each test starts on a fresh SQLite file in its own temporary directory, with a fixed UTC clock
  // that only moves when a test moves it. An error opening the store aborts the test with the
  // store's message.
  AccountsTest() : clock_(test::utc(2026, 3, 1, 12, 0, 0)) {
    auto store = SqliteProxyStore::open(dir_.path() / "proxy.sqlite");
    if (!store) throw std::runtime_error(store.error().message);
    store_ = std::move(*store);
    // Argon2id runs at libsodium's minimum cost so that every registration and login stays quick;
    // the timing test below raises it again.
    rules_.pwhash_ops = crypto_pwhash_OPSLIMIT_MIN;
    rules_.pwhash_mem = crypto_pwhash_MEMLIMIT_MIN;
    // Three requests a day keeps the allowance tests short; tests that change rules_ call
    // make_accounts() again so that the change applies.
    rules_.daily_allowance = 3;
    make_accounts();
  }

  // Builds a new Accounts over the same store, mailer and clock, which also stands for a restart.
  // The lambda reads clock_ on every call, so advance() and set() reach the live object.
  void make_accounts() {
    accounts_ = std::make_unique<Accounts>(
        *store_, mailer_, [this] { return clock_.now(); }, rules_);
  }

  // Requests a code for `email` and answers what the mailer received.
  std::string request(const std::string& email) {
    auto requested = accounts_->request_code(email);
    EXPECT_TRUE(requested) << requested.error().message;
    return mailer_.last().second;
  }

  // Requests a code, verifies it with the password and answers the new account id, or an empty
  // string after a failed expectation so that the test goes on and fails there.
  std::string register_account(const std::string& email, const std::string& password = kPassword) {
    const std::string code = request(email);
    auto id = accounts_->verify(email, code, password);
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : std::string();
  }

  // Opens a separate read-only connection to the same file, so it sees only what Accounts has
  // committed. It answers the first column of the first row as text, or an empty string when the
  // statement fails, finds no row or reads NULL; counts come back as decimal text, for example
  // "0".
  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir_.path() / "proxy.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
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

  test::TempDir dir_;
  test::ManualClock clock_;
  RecordingMailer mailer_;
  AccountRules rules_;
  std::unique_ptr<SqliteProxyStore> store_;
  std::unique_ptr<Accounts> accounts_;
};

TEST(EmailAddress, IsTrimmedLowerCasedAndChecked) {
  const std::pair<const char*, const char*> accepted[] = {
      {"alice@example.com", "alice@example.com"},
      {"  Alice@Example.COM\t", "alice@example.com"},
      {"\u3000bob@example.jp\u3000", "bob@example.jp"},  // ideographic spaces around it
      {"a.b+tag_1@mail.sub-domain.example.co.jp", "a.b+tag_1@mail.sub-domain.example.co.jp"},
  };
  // Each accepted input must come back exactly in its stored form: spaces around it removed,
  // including tabs and ideographic spaces, and the whole address in lower case.
  for (const auto& [input, stored] : accepted) {
    auto address = normalise_email(input);
    ASSERT_TRUE(address) << input << ": " << address.error().message;
    EXPECT_EQ(*address, stored);
  }
  // A 64-character local part is accepted on its own; one more character, as in `long_local +
  // "a"`, must be refused.
  const std::string long_local(64, 'a');
  // Four labels of at most 63 characters give 64 + 1 + 63 + 1 + 63 + 1 + 63 + 4 = 260 characters,
  // so only the total length can be the reason this address is refused.
  const std::string too_long = long_local + "@" + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(63, 'd') + ".com";
  const std::string refused[] = {
      "",
      "   ",
      "alice",
      "alice@",
      "@example.com",
      "a@@x.com",
      "a@b@x.com",
      "a b@x.com",
      "a@x .com",
      "a\x01@x.com",
      "a\n@x.com",
      "ä@x.com",
      "a@localhost",
      "a@-x.com",
      "a@x-.com",
      ".a@x.com",
      "a.@x.com",
      "a..b@x.com",
      "a@x..com",
      "a@.x.com",
      "a@x.com.",
      "a@1.2.3.4",
      "a(b)@x.com",
      "a@x_y.com",
      long_local + "a@x.com",
      too_long,
      "a@" + std::string(64, 'x') + ".com",
  };
  // Makes sure the total really is over the limit, so that this case does not pass for some other
  // reason.
  ASSERT_GT(too_long.size(), 254u);
  // Every refusal must carry Kind::Invalid and a message with the same fixed opening, whatever the
  // address did wrong.
  for (const std::string& input : refused) {
    auto address = normalise_email(input);
    ASSERT_FALSE(address) << "accepted: " << input;
    EXPECT_EQ(address.error().kind, Kind::Invalid) << input;
    EXPECT_TRUE(address.error().message.starts_with("the e-mail address is not valid: "));
  }
}

TEST(UtcDay, CountsInUtcAcrossMonthsAndLeapDays) {
  // The zero time_point is the Unix epoch.
  EXPECT_EQ(utc_day(std::chrono::system_clock::time_point{}), "1970-01-01");
  EXPECT_EQ(utc_day(test::utc(2024, 2, 29, 23, 59, 59)), "2024-02-29");
  EXPECT_EQ(utc_day(test::utc(2024, 2, 29, 23, 59, 59) + seconds{1}), "2024-03-01");
  // The last millisecond of a day still counts as that day, so the fraction of a second is dropped
  // and never rounded up.
  EXPECT_EQ(utc_day(test::utc(2026, 12, 31, 23, 59, 59) + std::chrono::milliseconds{999}),
            "2026-12-31");
}

TEST_F(AccountsTest, CodeIsSixDigitsSentToTheStoredAddressAndKeptOnlyAsAHash) {
  ASSERT_TRUE(accounts_->request_code("  Alice@Example.com "));
  const auto [to, code] = mailer_.last();
  EXPECT_EQ(to, "alice@example.com");
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
  EXPECT_EQ(query("SELECT email FROM codes"), "alice@example.com");
  // The hash is 32 bytes and the salt 16; the six plain digits are never kept.
  EXPECT_EQ(query("SELECT length(code_hash) FROM codes"), "32");
  EXPECT_EQ(query("SELECT length(salt) FROM codes"), "16");
  // Neither the hash read as text nor its hex form may contain the six digits.
  EXPECT_EQ(query("SELECT count(*) FROM codes WHERE instr(CAST(code_hash AS TEXT), '" + code +
                  "') > 0 OR instr(hex(code_hash), '" + code + "') > 0"),
            "0");
  // Timestamps are stored in seconds, and a code lives 600 seconds, ten minutes.
  EXPECT_EQ(query("SELECT expires_at - created_at FROM codes"), "600");
}

TEST_F(AccountsTest, CodesDifferBetweenRequests) {
  // A fixed or predictable generator would repeat; 20 six-digit codes from a CSPRNG all equal
  // each other with negligible chance.
  std::set<std::string> codes;
  // A different address each time keeps the one-code-per-minute rule from refusing the requests.
  for (int i = 0; i < 20; ++i) {
    codes.insert(request("user" + std::to_string(i) + "@example.com"));
  }
  // The test only asks for more than one distinct code out of twenty, so a chance repeat cannot
  // make it fail.
  EXPECT_GT(codes.size(), 1u);
}

TEST_F(AccountsTest, OneCodePerAddressPerMinute) {
  const std::string first = request("alice@example.com");
  // At 59 seconds the upper-case variant is still refused, because the limit counts the address
  // after normalisation.
  clock_.advance(seconds{59});
  auto again = accounts_->request_code("ALICE@example.com");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::TooSoon);
  // A refused request mails nothing.
  EXPECT_EQ(mailer_.count(), 1u);
  // Another address is not held back.
  EXPECT_TRUE(accounts_->request_code("bob@example.com"));

  // At exactly 60 seconds after the first code a new one is granted.
  clock_.advance(seconds{1});
  const std::string second = request("alice@example.com");
  // The new code replaces the old one.
  if (second != first) {
    auto old = accounts_->verify("alice@example.com", first, kPassword);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().kind, Kind::Refused);
  }
  EXPECT_TRUE(accounts_->verify("alice@example.com", second, kPassword));
}

TEST_F(AccountsTest, VerifyCreatesTheAccountWithAnArgon2idHash) {
  const std::string code = request("Alice@Example.com");
  auto id = accounts_->verify(" alice@EXAMPLE.com", code, kPassword);
  ASSERT_TRUE(id) << id.error().message;
  // The id has the shape of a random version-4 UUID: a 4 as the version digit and 8, 9, a or b as
  // the variant digit.
  EXPECT_TRUE(std::regex_match(
      *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(query("SELECT email FROM accounts WHERE id = '" + *id + "'"), "alice@example.com");
  const std::string hash = query("SELECT password_hash FROM accounts");
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
  EXPECT_EQ(hash.find(kPassword), std::string::npos);
  // A code is deleted once it has made its account.
  EXPECT_EQ(query("SELECT count(*) FROM codes"), "0");

  // The address is taken now, for codes and for verification alike.
  auto request_again = accounts_->request_code("alice@example.com");
  ASSERT_FALSE(request_again);
  EXPECT_EQ(request_again.error().kind, Kind::Exists);
  EXPECT_EQ(request_again.error().message, "Account already exists");
  auto verify_again = accounts_->verify("alice@example.com", code, kPassword);
  ASSERT_FALSE(verify_again);
  EXPECT_EQ(verify_again.error().kind, Kind::Exists);
}

TEST_F(AccountsTest, CodeExpiresAfterItsLife) {
  struct Case {
    seconds after;
    bool accepted;
  };
  // 599 seconds is accepted and 600 refused, so a code holds only while the time is before its
  // expires_at. The clock moves on between cases, so each case uses its own address, which also
  // keeps clear of the one-per-minute rule.
  for (const Case c : {Case{seconds{599}, true}, Case{seconds{600}, false}}) {
    SCOPED_TRACE(c.after.count());
    const std::string email = "user" + std::to_string(c.after.count()) + "@example.com";
    const std::string code = request(email);
    clock_.advance(c.after);
    auto id = accounts_->verify(email, code, kPassword);
    EXPECT_EQ(id.has_value(), c.accepted);
    if (!id) {
      EXPECT_EQ(id.error().kind, Kind::Refused);
    }
  }
}

TEST_F(AccountsTest, WrongCodesUseUpTheTriesAndThenTheRightOneIsRefusedToo) {
  const std::string code = request("alice@example.com");
  // Picks a wrong code that can never be the right one by chance.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // Under the default rules four wrong codes leave one try, as the next line shows.
  for (int i = 0; i < 4; ++i) {
    auto tried = accounts_->verify("alice@example.com", wrong, kPassword);
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().kind, Kind::Refused);
  }
  // The fifth try is still allowed and succeeds with the right code.
  EXPECT_TRUE(accounts_->verify("alice@example.com", code, kPassword));

  const std::string code2 = request("bob@example.com");
  // Five wrong tries use the code up; after that the right code is refused as well and no account
  // is made.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(accounts_->verify("bob@example.com", "", kPassword));
  }
  auto dead = accounts_->verify("bob@example.com", code2, kPassword);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind, Kind::Refused);
  EXPECT_EQ(query("SELECT count(*) FROM accounts WHERE email = 'bob@example.com'"), "0");
}

TEST_F(AccountsTest, VerifyWithoutACodeIsRefused) {
  auto unknown = accounts_->verify("nobody@example.com", "123456", kPassword);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::Refused);
  // A malformed address fails as Invalid before any code is looked up, not as Refused.
  auto malformed = accounts_->verify("nobody", "123456", kPassword);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, Kind::Invalid);
}

TEST_F(AccountsTest, PasswordLengthCountsCharactersAndAShortOneKeepsTheCodesTries) {
  const std::string code = request("alice@example.com");
  struct Case {
    const char* password;
    bool long_enough;
  };
  // Length is counted in characters, not bytes: seven Japanese characters take 21 bytes and are
  // still too short. Bytes that are not UTF-8 are refused outright.
  const Case cases[] = {
      {"1234567", false},
      {"パスワードです", false},  // seven characters in 21 bytes
      {"", false},
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", false},  // not UTF-8
  };
  // More refusals than the code has tries: none of them may use one up.
  for (int round = 0; round < 2; ++round) {
    // Two rounds make eight refusals, more than the code's tries, so a too-short password must be
    // turned down before a try is used up.
    for (const Case& c : cases) {
      auto id = accounts_->verify("alice@example.com", code, c.password);
      ASSERT_FALSE(id) << c.password;
      EXPECT_EQ(id.error().kind, Kind::Invalid);
    }
  }
  auto id = accounts_->verify("alice@example.com", code, "パスワードですよ");  // eight
  EXPECT_TRUE(id) << id.error().message;
}

TEST_F(AccountsTest, RacingRegistrationsOfOneAddressMakeOneAccount) {
  // The higher try limit means no thread can be refused for running out of tries; the seven losers
  // must lose because the code is used up or the account already exists.
  rules_.max_tries = 100;
  make_accounts();
  const std::string code = request("alice@example.com");
  std::atomic<int> created{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  // Eight threads verify the same code at once, each with its own password.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto id = accounts_->verify("alice@example.com", code, "password-" + std::to_string(t));
      if (id) {
        ++created;
      } else if (id.error().kind == Kind::Exists || id.error().kind == Kind::Refused) {
        ++other;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(other.load(), 7);
  // The table confirms a single row, not just a single reported success.
  EXPECT_EQ(query("SELECT count(*) FROM accounts"), "1");
}

TEST_F(AccountsTest, MailFailureKeepsNoCodeAndTellsRefusedAddressesApart) {
  // A MailError with false comes back as Unavailable; further down, one with true comes back as
  // Invalid, which tells a refused address apart from a mail service that is down.
  mailer_.fail_with(MailError{false, "connection refused"});
  auto down = accounts_->request_code("alice@example.com");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Kind::Unavailable);
  // No code row is left after the failed send, so the next request is not held back as TooSoon.
  EXPECT_EQ(query("SELECT count(*) FROM codes"), "0");

  mailer_.fail_with(MailError{true, "550 no such user"});
  auto refused = accounts_->request_code("alice@example.com");  // at once: no code was kept
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Invalid);

  mailer_.fail_with(std::nullopt);
  EXPECT_TRUE(accounts_->request_code("alice@example.com"));
}

TEST_F(AccountsTest, AuthenticatesWithTheIdOrTheAddress) {
  const std::string id = register_account("alice@example.com");
  ASSERT_FALSE(id.empty());
  // The account is found by its id or by any spelling of its address that normalises to the stored
  // one.
  for (const std::string& user :
       {id, std::string("alice@example.com"), std::string("ALICE@Example.COM"),
        std::string(" alice@example.com")}) {
    auto who = accounts_->authenticate(user, kPassword);
    ASSERT_TRUE(who) << user << ": " << who.error().message;
    EXPECT_EQ(*who, id);
  }
  struct Case {
    std::string user;
    std::string password;
  };
  // The password is compared exactly: a trailing space or another case is refused. Unknown users,
  // an unknown id of the right shape, an empty user and a malformed address all come back as
  // Unauthorized, so the caller cannot tell which part was wrong.
  const Case refused[] = {
      {id, "correct horse battery "},
      {id, "Correct horse battery"},
      {id, ""},
      {"alice@example.com", "wrong password"},
      {"bob@example.com", kPassword},
      {"00000000-0000-4000-8000-000000000000", kPassword},
      {"", kPassword},
      {"not an address@", kPassword},
  };
  for (const Case& c : refused) {
    auto who = accounts_->authenticate(c.user, c.password);
    ASSERT_FALSE(who) << c.user << " / " << c.password;
    EXPECT_EQ(who.error().kind, Kind::Unauthorized);
  }
}

TEST_F(AccountsTest, TheOwnerAccountIsMadeOnceWithoutACodeAndKeepsItsPassword) {
  const std::string id = "6f1c2b9e-3d4a-4c1e-9f00-0123456789ab";
  const std::string password(64, 'k');
  ASSERT_TRUE(accounts_->ensure_owner(id, password));
  EXPECT_EQ(mailer_.count(), 0u) << "no code is mailed for the owner";
  auto who = accounts_->authenticate(id, password);
  ASSERT_TRUE(who) << who.error().message;
  EXPECT_EQ(*who, id);
  // The owner's stored address is its id followed by "@local".
  EXPECT_EQ(query("SELECT email FROM accounts WHERE id = '" + id + "'"), id + "@local");

  // Every later start hands over the same account: nothing changes.
  make_accounts();
  ASSERT_TRUE(accounts_->ensure_owner(id, password));
  EXPECT_EQ(query("SELECT COUNT(*) FROM accounts"), "1");

  // Another password for the same id is refused, and the stored one still works.
  auto other = accounts_->ensure_owner(id, "a different secret");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::Unauthorized);
  // The refusal does not repeat the password it was given.
  EXPECT_EQ(other.error().message.find("a different secret"), std::string::npos);
  EXPECT_TRUE(accounts_->authenticate(id, password));

  // An id that looks like an address, or empty parts, are refused before anything is written.
  for (const auto& [bad_id, bad_password] : std::vector<std::pair<std::string, std::string>>{
           {"someone@example.com", password}, {"", password}, {"x", ""}}) {
    auto refused = accounts_->ensure_owner(bad_id, bad_password);
    ASSERT_FALSE(refused) << bad_id;
    EXPECT_EQ(refused.error().kind, Kind::Invalid);
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM accounts"), "1");
}

TEST_F(AccountsTest, RememberedLoginDoesNotAcceptAnotherPassword) {
  const std::string id = register_account("alice@example.com");
  ASSERT_TRUE(accounts_->authenticate(id, kPassword));
  ASSERT_TRUE(accounts_->authenticate(id, kPassword));  // now from the cache
  // Even right after a successful login for this id, passwords that differ by a single character
  // are still refused.
  for (const char* other : {"correct horse batter", "correct horse battery!", ""}) {
    auto who = accounts_->authenticate(id, other);
    ASSERT_FALSE(who) << other;
    EXPECT_EQ(who.error().kind, Kind::Unauthorized);
  }
  // A wrong password through the address is refused too.
  auto by_address = accounts_->authenticate("alice@example.com", "x");
  EXPECT_FALSE(by_address);
  // And after the cache's life the right password still works through Argon2 again.
  clock_.advance(minutes{6});
  EXPECT_TRUE(accounts_->authenticate(id, kPassword));
}

// An unknown user costs the same Argon2 run as a known one with a wrong password, so the time a
// refusal takes does not tell which accounts exist. A cost well above the database lookups makes
// the difference, if there were one, plain.
TEST_F(AccountsTest, UnknownAndKnownUsersAreRefusedInTheSameTime) {
  // Two passes over 16 MiB make one hash cost far more than the lookups, so any gap between known
  // and unknown users would show.
  rules_.pwhash_ops = 2;
  rules_.pwhash_mem = 16 * 1024 * 1024;
  make_accounts();
  register_account("known@example.com");
  // Takes the median of nine refusals for a user, each with a different wrong password, so one
  // slow run cannot sway the result and no remembered login can answer.
  const auto median_ms = [&](const std::string& user) {
    std::vector<double> ms;
    for (int i = 0; i < 9; ++i) {
      const auto started = std::chrono::steady_clock::now();
      const auto refused = accounts_->authenticate(user, "wrong password " + std::to_string(i));
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
      EXPECT_FALSE(refused);
      if (!refused) {
        EXPECT_EQ(refused.error().kind, Kind::Unauthorized) << user;
      }
    }
    std::sort(ms.begin(), ms.end());
    // With nine sorted timings, index 9 / 2 = 4 is the middle one.
    return ms[ms.size() / 2];
  };
  const double known = median_ms("known@example.com");
  const double unknown = median_ms("nobody@example.com");
  const double unknown_id = median_ms("00000000-0000-4000-8000-000000000000");
  // Each kind of unknown user must take between half and twice the time of the known one.
  for (const double other : {unknown, unknown_id}) {
    EXPECT_LT(other, known * 2) << "known " << known << " ms, unknown " << other << " ms";
    EXPECT_LT(known, other * 2) << "known " << known << " ms, unknown " << other << " ms";
  }
}

// Password checks beyond those running and waiting are turned away at once with a time to come
// back, instead of queueing without end; the ones let in still give the right answer.
TEST(PasswordHasher, ChecksBeyondTheQueueAreTurnedAwayAtOnce) {
  // The hasher is used here without Accounts, so libsodium must be set up first; a negative result
  // means it could not start.
  ASSERT_GE(sodium_init(), 0);
  PasswordHasher hasher(2, 32 * 1024 * 1024, 1, 1);
  const auto stored = hasher.hash("the password");
  ASSERT_TRUE(stored) << stored.error().message;
  constexpr int kCallers = 12;
  // The latch releases all twelve callers together, so they reach the hasher at the same moment.
  std::latch start(kCallers);
  std::atomic<int> right{0}, turned_away{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      const auto same = hasher.matches(*stored, "the password");
      // Only a true match counts as right, and only Unavailable with a positive retry_after counts
      // as turned away; anything else, a false match included, fails the test.
      if (same && *same) {
        ++right;
      } else if (!same && same.error().kind == Kind::Unavailable &&
                 same.error().retry_after.count() > 0) {
        ++turned_away;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : callers) t.join();
  // Exact counts depend on timing, so only lower bounds are checked: some checks get through and
  // at least one is turned away.
  EXPECT_GE(right, 2);
  EXPECT_GE(turned_away, 1);
  EXPECT_EQ(other, 0);
  // The queue empties: a check afterwards is let in.
  const auto after = hasher.matches(*stored, "another");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST_F(AccountsTest, AllowanceRenewsAtUtcMidnight) {
  // Registers two seconds before UTC midnight, uses the day's three requests and is refused a
  // fourth.
  clock_.set(test::utc(2026, 3, 1, 23, 59, 58));
  const std::string id = register_account("alice@example.com");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(accounts_->take_allowance(id)) << i;
  auto over = accounts_->take_allowance(id);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::LimitExceeded);

  // The day's last millisecond still belongs to the spent day.
  clock_.set(test::utc(2026, 3, 1, 23, 59, 59) + std::chrono::milliseconds{999});
  EXPECT_FALSE(accounts_->take_allowance(id));
  // At midnight a fresh three are granted, and the fourth is refused again.
  clock_.set(test::utc(2026, 3, 2, 0, 0, 0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(accounts_->take_allowance(id)) << i;
  EXPECT_FALSE(accounts_->take_allowance(id));
  // Another account has its own allowance.
  const std::string other = register_account("bob@example.com");
  EXPECT_TRUE(accounts_->take_allowance(other));
}

TEST_F(AccountsTest, AllowanceUnderEightThreadsGrantsExactlyTheLimit) {
  // Eight threads making 60 attempts each is 480 attempts against 250: exactly 250 must be granted
  // and 230 refused, so taking from the allowance cannot grant too many when callers race.
  rules_.daily_allowance = 250;
  make_accounts();
  const std::string id = register_account("alice@example.com");
  std::atomic<int> granted{0};
  std::atomic<int> limited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        auto took = accounts_->take_allowance(id);
        if (took) {
          ++granted;
        } else if (took.error().kind == Kind::LimitExceeded) {
          ++limited;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 250);
  EXPECT_EQ(limited.load(), 8 * 60 - 250);
}

// No error text may carry a code or a password, nor read like an HTTP status the desktop looks
// for in error bodies.
TEST_F(AccountsTest, ErrorMessagesHoldNoSecrets) {
  const std::string secret = "Sup3r-Secret-Passw0rd";
  const std::string code = request("alice@example.com");
  // Picks a wrong code that cannot equal the real one.
  const std::string wrong = code == "987654" ? "987653" : "987654";
  std::vector<ProxyError> errors;
  // Keeps the error of any failed result; successes are dropped.
  auto keep = [&](auto result) {
    if (!result) errors.push_back(result.error());
  };
  keep(accounts_->request_code("alice@example.com"));  // too soon
  keep(accounts_->verify("alice@example.com", wrong, secret));
  keep(accounts_->verify("alice@example.com", code, "short"));
  keep(accounts_->verify("bad address", code, secret));
  keep(accounts_->verify("nobody@example.com", code, secret));
  // Registers bob with the secret as the password, so the secret reaches the hashing path.
  const std::string id = register_account("bob@example.com", secret);
  keep(accounts_->authenticate(id, secret + "x"));
  keep(accounts_->authenticate("bob@example.com", "short"));
  keep(accounts_->authenticate("carol@example.com", secret));
  // Alice's code used for bob's address, which already has an account.
  keep(accounts_->verify("bob@example.com", code, secret));  // exists
  mailer_.fail_with(MailError{false, "mail failed"});
  keep(accounts_->request_code("dave@example.com"));
  mailer_.fail_with(MailError{true, "550 refused"});
  keep(accounts_->request_code("erin@example.com"));
  // The first three takes succeed and add nothing; only the fourth fails.
  keep(accounts_->take_allowance(id));
  keep(accounts_->take_allowance(id));
  keep(accounts_->take_allowance(id));
  keep(accounts_->take_allowance(id));  // over the allowance of three
  // Twelve failures in all: eleven calls above, each of which must fail, plus the fourth take.
  ASSERT_EQ(errors.size(), 12u);
  for (const ProxyError& error : errors) {
    SCOPED_TRACE(error.message);
    EXPECT_FALSE(error.message.empty());
    // No message may contain the password, either code or the too-short password.
    for (const std::string& secret_text : {secret, code, wrong, std::string("short")}) {
      EXPECT_EQ(error.message.find(secret_text), std::string::npos) << secret_text;
    }
    for (const char* status : {"401", "409", "429", "Unauthorized", "Daily limit"}) {
      EXPECT_EQ(error.message.find(status), std::string::npos) << status;
    }
  }
}

}  // namespace
}  // namespace pebblet::proxy
