// Two pebblet-proxy programs sharing one PostgreSQL database, as they run behind a load balancer:
// the daily allowance holds however the requests are spread over them, racing registrations of
// one address make one account, and the kill of one instance neither stops the other nor loses a
// unit of the allowance. Real processes, a real database, a stand-in upstream that counts what
// reaches it.

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_server.hpp"
#include "http_test_client.hpp"
#include "pg_server.hpp"
#include "program_test_support.hpp"
#include "proxy/settings.hpp"
#include "proxy_fixture.hpp"

namespace pebblet::proxy {
namespace {

using namespace std::chrono_literals;
using pebblet::testing::FakeReply;
using pebblet::testing::FakeServer;
using pebblet::testing::RecordedRequest;
using test::eventually;
using test::HttpAnswer;
using test::HttpCall;
using test::json_of;
using test::PgServer;
using test::read_line;

constexpr const char* kPassword = "instances-pass";
constexpr const char* kCompletion =
    R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

// One running pebblet-proxy program.
struct Instance {
  pid_t pid = -1;
  int out = -1;  // its standard output: the ready line, then the console mailer's codes
  int port = 0;
  std::filesystem::path log;  // its standard error

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// Runs `calls` each on a thread of its own, all let go at the same moment, and answers in the
// same order.
std::vector<HttpAnswer> all_at_once(const std::vector<HttpCall>& calls) {
  std::vector<HttpAnswer> answers(calls.size());
  std::latch go(static_cast<std::ptrdiff_t>(calls.size()));
  std::vector<std::thread> threads;
  threads.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = test::http(calls[i]);
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

// "status body" of the answers that are neither of the expected kinds, for a failure message.
std::string described(const std::vector<const HttpAnswer*>& odd) {
  std::string text;
  for (const auto* a : odd) {
    text += std::to_string(a->status) + " " + a->body.substr(0, 200) + "\n";
    if (text.size() > 2000) break;
  }
  return text;
}

class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = PgServer::shared();
    if (pg_ == nullptr) {
      GTEST_SKIP() << "no PostgreSQL server for the tests: " << PgServer::start_failure();
    }
    database_ = pg_->create_database();
    // Nothing here, nor in the programs started, may reach the user's own folders.
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    // Before the threads of the tests call libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The relayed request carries the client's messages: the first one's text names the
    // instance it was sent to, so that what each instance relayed is counted apart.
    upstream_.on("/v1/chat/completions", [this](const RecordedRequest& r) {
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      std::string tag = "?";
      if (body.is_object() && body.contains("messages") && body["messages"].is_array() &&
          !body["messages"].empty() && body["messages"][0].is_object()) {
        tag = body["messages"][0].value("content", std::string("?"));
      }
      {
        std::lock_guard lock(relayed_mutex_);
        ++relayed_[tag];
      }
      return FakeReply{200, kCompletion};
    });
  }

  void TearDown() override {
    for (auto& i : instances_) {
      if (i.pid > 0) {
        ::kill(i.pid, SIGKILL);
        ::waitpid(i.pid, nullptr, 0);
      }
      if (i.out >= 0) ::close(i.out);
      if (HasFailure()) {
        std::cerr << "--- log of the instance on port " << i.port << ":\n"
                  << test::read_file(i.log).substr(0, 4000) << "\n";
      }
    }
    curl_global_cleanup();
  }

  // Starts `count` pebblet-proxy programs at once on the test's database (so that they also
  // race in checking and migrating its schema), each with `allowance` units a day.
  void start(int count, int allowance) {
    test::SpawnOptions options;
    options.env = {"PEBBLET_UPSTREAM_BASE_URL=" + upstream_.base_url() + "/v1",
                   "PEBBLET_UPSTREAM_API_KEY=upstream-key",
                   "PEBBLET_UPSTREAM_CHAT_MODEL=chat-model",
                   "PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL=whisper-model",
                   "PEBBLET_PROXY_DAILY_ALLOWANCE=" + std::to_string(allowance)};
    const std::vector<std::string> args = {"--port",  "0",        "--database",
                                           database_, "--mailer", "console"};

    const std::size_t first = instances_.size();
    for (int n = 0; n < count; ++n) {
      Instance i;
      i.log = dir_.path() / ("instance-" + std::to_string(first + n) + ".log");
      options.err = i.log;
      const test::Child c = test::spawn_proxy(args, options);
      ASSERT_GT(c.pid, 0) << "pebblet-proxy could not be started";
      i.pid = c.pid;
      i.out = c.out;
      instances_.push_back(i);
    }
    for (std::size_t n = first; n < instances_.size(); ++n) {
      auto& i = instances_[n];
      const std::string ready = read_line(i.out, 15s);
      ASSERT_TRUE(ready.starts_with("pebblet-proxy ready on http://127.0.0.1:"))
          << ready << test::read_file(i.log);
      i.port = std::stoi(ready.substr(ready.rfind(':') + 1));
    }
  }

  HttpCall post(const Instance& i, const std::string& path, const std::string& body) const {
    HttpCall call;
    call.url = i.url(path);
    call.body = body;
    call.headers = {"Content-Type: application/json"};
    return call;
  }

  HttpCall chat(const Instance& i, const std::string& tag, const std::string& id) const {
    HttpCall call =
        post(i, "/v1/chat/completions",
             R"({"model":"x","messages":[{"role":"user","content":")" + tag + R"("}]})");
    call.user = id;
    call.password = kPassword;
    call.timeout_ms = 20000;
    return call;
  }

  // True when /auth/validate on `i` accepts the credentials. The proxy remembers a checked
  // password for a while, so this also spares the requests after it the Argon2 run.
  bool validates(const Instance& i, const std::string& user, const std::string& password) const {
    HttpCall call = post(i, "/auth/validate", "");
    call.user = user;
    call.password = password;
    const auto a = test::http(call);
    return a.status == 200 && json_of(a).value("ok", false);
  }

  // The code the console mailer of `i` printed next, for `email`.
  std::string next_code(const Instance& i, const std::string& email) {
    const std::string line = read_line(i.out, 5s);
    const std::string prefix = "code for " + email + ": ";
    if (line.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "expected a code for " << email << ", the instance printed: " << line;
      return {};
    }
    return line.substr(prefix.size(), 6);
  }

  // Registers `email` through `i` as the desktop does; the new account's id.
  std::string register_account(const Instance& i, const std::string& email) {
    const auto requested = test::http(post(i, "/auth/request", R"({"email":")" + email + R"("})"));
    EXPECT_EQ(requested.status, 200) << requested.body;
    const std::string code = next_code(i, email);
    const auto verified = test::http(post(i, "/auth/verify",
                                          R"({"email":")" + email + R"(","code":")" + code +
                                              R"(","password":")" + kPassword + R"("})"));
    EXPECT_EQ(verified.status, 200) << verified.body;
    return json_of(verified).value("accountId", std::string());
  }

  std::string sql(const std::string& statement) const {
    return pg_->query(PgServer::database_of(database_), statement);
  }
  long usage_of(const std::string& account_id) const {
    const std::string count =
        sql("SELECT COALESCE(SUM(count), 0) FROM usage WHERE account_id = '" + account_id + "'");
    return std::stol(count);
  }
  int relayed(const std::string& tag) {
    std::lock_guard lock(relayed_mutex_);
    return relayed_[tag];
  }

  PgServer* pg_ = nullptr;
  std::string database_;
  test::TempDir dir_;
  std::mutex relayed_mutex_;
  std::map<std::string, int> relayed_;
  FakeServer upstream_;  // after what its handler counts in, so that it stops first
  std::vector<Instance> instances_;
};

TEST_F(InstancesTest, FourHundredRequestsAtOnceOverTwoInstancesGetExactlyTheAllowance) {
  ASSERT_NO_FATAL_FAILURE(start(2, 100));
  const Instance& a = instances_[0];
  const Instance& b = instances_[1];
  const std::string id = register_account(a, "burst@example.com");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(validates(a, id, kPassword));
  ASSERT_TRUE(validates(b, id, kPassword));

  std::vector<HttpCall> calls;
  for (int n = 0; n < 400; ++n) calls.push_back(n % 2 == 0 ? chat(a, "a", id) : chat(b, "b", id));
  const auto answers = all_at_once(calls);

  int granted = 0;
  int refused = 0;
  std::map<std::string, int> granted_by;
  std::vector<const HttpAnswer*> odd;
  for (std::size_t n = 0; n < answers.size(); ++n) {
    const auto& r = answers[n];
    if (r.status == 200 && json_of(r).contains("choices")) {
      ++granted;
      ++granted_by[n % 2 == 0 ? "a" : "b"];
    } else if (r.status == 429 && json_of(r).value("error", "") == "Daily limit exceeded") {
      ++refused;
    } else {
      odd.push_back(&r);
    }
  }
  EXPECT_EQ(granted, 100) << "a: " << granted_by["a"] << ", b: " << granted_by["b"];
  EXPECT_EQ(refused, 300);
  EXPECT_TRUE(odd.empty()) << described(odd);
  // Exactly the granted requests reached the upstream, and the database counted each once.
  EXPECT_EQ(relayed("a") + relayed("b"), 100);
  EXPECT_EQ(relayed("a"), granted_by["a"]);
  EXPECT_EQ(relayed("b"), granted_by["b"]);
  EXPECT_EQ(usage_of(id), 100);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM usage"), "1");
}

TEST_F(InstancesTest, RacingRegistrationsOfOneAddressMakeOneAccount) {
  ASSERT_NO_FATAL_FAILURE(start(2, 100));
  const Instance& a = instances_[0];
  const Instance& b = instances_[1];
  const std::string email = "race@example.com";

  // Codes asked for at once on both instances: one is sent, the others are turned away as too
  // soon after it, whichever instance they reached.
  std::vector<HttpCall> asks;
  for (int n = 0; n < 8; ++n) {
    asks.push_back(post(n % 2 == 0 ? a : b, "/auth/request", R"({"email":")" + email + R"("})"));
  }
  const auto asked = all_at_once(asks);
  int sent_by = -1;
  int too_soon = 0;
  std::vector<const HttpAnswer*> odd;
  for (std::size_t n = 0; n < asked.size(); ++n) {
    if (asked[n].status == 200 && sent_by < 0) {
      sent_by = static_cast<int>(n % 2);
    } else if (asked[n].status == 429 &&
               json_of(asked[n]).value("error", "") == "too_many_requests") {
      ++too_soon;
    } else {
      odd.push_back(&asked[n]);
    }
  }
  ASSERT_GE(sent_by, 0) << described(odd);
  EXPECT_EQ(too_soon, 7);
  EXPECT_TRUE(odd.empty()) << described(odd);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM codes WHERE email = '" + email + "'"), "1");
  const std::string code = next_code(instances_[static_cast<std::size_t>(sent_by)], email);
  ASSERT_EQ(code.size(), 6u);

  // The right code sent at once through both instances, each with a password of its own: one
  // registration wins; the others learn that the account exists or that the code is gone.
  std::vector<HttpCall> verifies;
  for (int n = 0; n < 8; ++n) {
    verifies.push_back(post(n % 2 == 0 ? a : b, "/auth/verify",
                            R"({"email":")" + email + R"(","code":")" + code +
                                R"(","password":"racer-password-)" + std::to_string(n) + R"("})"));
    verifies.back().timeout_ms = 20000;
  }
  const auto verified = all_at_once(verifies);
  int winner = -1;
  int wins = 0;
  std::string id;
  odd.clear();
  for (std::size_t n = 0; n < verified.size(); ++n) {
    const auto& r = verified[n];
    const auto body = json_of(r);
    if (r.status == 200 && body.value("ok", false)) {
      ++wins;
      winner = static_cast<int>(n);
      id = body.value("accountId", std::string());
    } else if (!(r.status == 409 && body.value("error", "") == "Account already exists") &&
               !(r.status == 200 && body.contains("ok") && !body.value("ok", true))) {
      odd.push_back(&r);
    }
  }
  ASSERT_EQ(wins, 1);
  EXPECT_TRUE(odd.empty()) << described(odd);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM accounts"), "1");
  EXPECT_EQ(sql("SELECT id FROM accounts WHERE email = '" + email + "'"), id);
  // The code was consumed with the registration.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM codes"), "0");
  // The account holds the winner's password, on either instance; a loser's does not open it.
  const std::string won = "racer-password-" + std::to_string(winner);
  const std::string lost = "racer-password-" + std::to_string((winner + 1) % 8);
  EXPECT_TRUE(validates(a, id, won));
  EXPECT_TRUE(validates(b, email, won));
  EXPECT_FALSE(validates(a, id, lost));
  EXPECT_FALSE(validates(b, id, lost));
}

TEST_F(InstancesTest, KillingOneInstanceUnderLoadStopsNeitherTheOtherNorLosesAUnit) {
  ASSERT_NO_FATAL_FAILURE(start(2, 1000000));
  Instance& a = instances_[0];
  Instance& b = instances_[1];
  const std::string id = register_account(a, "kill@example.com");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(validates(a, id, kPassword));
  ASSERT_TRUE(validates(b, id, kPassword));

  // Clients sending one request after another, each with at most one in flight.
  constexpr int kClientsEach = 8;
  std::atomic<bool> killed{false};
  std::atomic<bool> stop{false};
  std::atomic<int> a_ok_before{0}, a_ok_after{0}, a_failed{0}, b_ok{0};
  std::mutex failure_mutex;
  std::string a_failure, b_failure;
  std::vector<std::thread> clients;
  for (int n = 0; n < kClientsEach; ++n) {
    clients.emplace_back([&] {
      const HttpCall call = chat(a, "a", id);
      while (!stop) {
        const bool after = killed;
        const auto r = test::http(call);
        if (r.status == 200) {
          ++(after ? a_ok_after : a_ok_before);
        } else {
          ++a_failed;
          std::lock_guard lock(failure_mutex);
          if (a_failure.empty()) a_failure = std::to_string(r.status) + " " + r.body;
        }
      }
    });
    clients.emplace_back([&] {
      const HttpCall call = chat(b, "b", id);
      // Until the kill takes its connection away (no answer at all, status 0).
      while (!stop) {
        const auto r = test::http(call);
        if (r.status == 200) {
          ++b_ok;
          continue;
        }
        if (r.status != 0) {
          std::lock_guard lock(failure_mutex);
          if (b_failure.empty()) b_failure = std::to_string(r.status) + " " + r.body;
        }
        break;
      }
    });
  }

  ASSERT_TRUE(eventually([&] { return b_ok >= 100 && a_ok_before >= 100; }, 15s));
  ASSERT_EQ(::kill(b.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(b.pid, &status, 0), b.pid);
  b.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  killed = true;
  // The survivor goes on answering.
  const bool went_on = eventually([&] { return a_ok_after >= 200; }, 15s);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(went_on) << a_ok_after.load() << " answered after the kill";
  EXPECT_EQ(a_failed.load(), 0) << a_failure;
  EXPECT_TRUE(b_failure.empty()) << b_failure;

  // Settled: what the dead instance had sent on its way has arrived or never will.
  long usage = -1;
  int relayed_total = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const long u = usage_of(id);
        const int r = relayed("a") + relayed("b");
        const bool same = u == usage && r == relayed_total;
        usage = u;
        relayed_total = r;
        std::this_thread::sleep_for(100ms);
        return same;
      },
      10s));

  // Every request the survivor answered went upstream exactly once; every one the killed
  // instance answered went upstream too.
  EXPECT_EQ(relayed("a"), a_ok_before.load() + a_ok_after.load());
  EXPECT_GE(relayed("b"), b_ok.load());
  // A unit is taken, and committed, before its request is relayed: no relayed request is missing
  // from the count, whichever instance relayed it.
  EXPECT_GE(usage, relayed_total);
  // The only units taken without a relay are those of requests the killed instance had in flight
  // when it died: at most one per client of it.
  EXPECT_LE(usage - relayed_total, kClientsEach);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM usage"), "1");
}

}  // namespace
}  // namespace pebblet::proxy
