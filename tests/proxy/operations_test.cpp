// Running the proxy for others: the health check, a shutdown that lets requests in flight finish
// (in process and through SIGTERM to the real program), the periodic clean-up of the database, and
// the sample settings file that goes with the systemd unit.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "program_test_support.hpp"
#include "proxy/housekeeping.hpp"
#include "proxy/settings.hpp"
#include "proxy_fixture.hpp"

namespace pebblet::proxy {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::Child;
using test::eventually;
using test::HttpAnswer;
using test::HttpCall;
using test::json_of;
using test::read_line;
using test::spawn_proxy;
using test::wait_exit;

constexpr const char* kPassword = "operations-pass";
constexpr const char* kStreamBody =
    R"({"model":"x","stream":true,"messages":[{"role":"user","content":"hi"}]})";

HttpAnswer get(int port, const std::string& path) {
  HttpCall call;
  call.method = "GET";
  call.url = "http://127.0.0.1:" + std::to_string(port) + path;
  return test::http(call);
}

// An upstream that answers each request with server-sent events, one at a time with a pause
// between them, so that an answer is still on its way for a known while.
class SlowUpstream {
 public:
  SlowUpstream(std::vector<std::string> events, std::chrono::milliseconds pause)
      : events_(std::move(events)), pause_(pause) {
    listener_ = test::listen_loopback(8, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowUpstream() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Events sent so far, over all requests.
  int sent() const { return sent_; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The request is read whole and not looked at: every one gets the same events.
      (void)test::read_request(fd);
      test::send_all(
          fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (const auto& e : events_) {
        if (stopping_ || !test::send_all(fd, e)) break;
        ++sent_;
        std::this_thread::sleep_for(pause_);
      }
      ::close(fd);
    }
  }

  std::vector<std::string> events_;
  std::chrono::milliseconds pause_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

std::vector<std::string> events(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"part " + std::to_string(i) +
                  "\"}}]}\n\n");
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// --- /healthz ----------------------------------------------------------------------------------

class HealthTest : public test::ProxyFixture {
 protected:
  HealthTest() {
    // The real store's ping, unless the test has taken the database away.
    options_.health = [this]() -> Expected<void, ProxyError> {
      if (database_down_) {
        return Unexpected{ProxyError{ProxyError::Kind::Unavailable,
                                     "database unavailable: /secret/place/proxy.sqlite"}};
      }
      return store_->ping();
    };
  }
  std::atomic<bool> database_down_{false};
};

TEST_F(HealthTest, AnswersOkWhileTheDatabaseAnswersAnd503WhileItDoesNot) {
  start();
  const auto up = get(port_, "/healthz");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.content_type, "application/json");
  EXPECT_EQ(json_of(up), nlohmann::json({{"ok", true}}));

  database_down_ = true;
  const auto down = get(port_, "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(json_of(down), nlohmann::json({{"ok", false}, {"error", "database unavailable"}}));
  // The reason is for the operator's log, not for whoever asks.
  EXPECT_EQ(down.body.find("/secret/place"), std::string::npos);
  EXPECT_NE(log_once_it_holds("health check failed").find("health check failed"),
            std::string::npos);

  database_down_ = false;
  EXPECT_EQ(get(port_, "/healthz").status, 200);
}

TEST_F(HealthTest, OnlyGetIsAnswered) {
  start();
  const auto posted = post("/healthz", "{}");
  EXPECT_EQ(posted.status, 405);
  EXPECT_TRUE(posted.has_header("Allow: GET")) << posted.body;
  // The other routes stay POST only.
  EXPECT_EQ(get(port_, "/auth/request").status, 405);
}

TEST(SqliteStoreHealthTest, PingAnswersOnAnOpenStore) {
  test::TempDir dir;
  auto store = SqliteProxyStore::open(dir.path() / "p.sqlite");
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE((*store)->ping());
}

// --- graceful shutdown (in process) ------------------------------------------------------------

class ShutdownTest : public test::ProxyFixture {};

TEST_F(ShutdownTest, AStreamInFlightIsFinishedWhileNewConnectionsAreRefused) {
  const auto parts = events(8);
  SlowUpstream upstream(parts, 150ms);
  options_.upstream.base_url = upstream.base_url();
  start();
  const std::string id = register_account("drain@example.com", kPassword);
  ASSERT_FALSE(id.empty());

  auto streamed = std::async(
      std::launch::async, [&] { return post("/v1/chat/completions", kStreamBody, id, kPassword); });
  ASSERT_TRUE(eventually([&] { return upstream.sent() >= 1; }));

  auto finished = std::async(std::launch::async, [&] { return server_->shutdown(20s); });
  // The listening socket goes at once, long before the stream ends.
  EXPECT_TRUE(eventually(
      [&] {
        const int fd = test::connect_to(port_);
        if (fd >= 0) ::close(fd);
        return fd < 0;
      },
      1s));
  EXPECT_LT(upstream.sent(), static_cast<int>(parts.size()));

  const HttpAnswer answer = streamed.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, joined(parts));
  EXPECT_TRUE(finished.get());
}

TEST_F(ShutdownTest, AKeptAliveConnectionIsTurnedAwayOnceStopping) {
  const auto parts = events(6);
  SlowUpstream upstream(parts, 150ms);
  options_.upstream.base_url = upstream.base_url();
  start();
  const std::string id = register_account("keepalive@example.com", kPassword);
  ASSERT_FALSE(id.empty());

  // A client that already holds an idle keep-alive connection.
  const int fd = test::connect_to(port_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(test::send_all(fd, request));
  std::string first;
  ASSERT_TRUE(eventually([&] {
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) first.append(buf, static_cast<std::size_t>(n));
    return first.find("{\"ok\":true}") != std::string::npos;
  }));

  // A stream keeps the shutdown waiting while the idle connection asks again.
  auto streamed = std::async(
      std::launch::async, [&] { return post("/v1/chat/completions", kStreamBody, id, kPassword); });
  ASSERT_TRUE(eventually([&] { return upstream.sent() >= 1; }));
  auto finished = std::async(std::launch::async, [&] { return server_->shutdown(20s); });
  ASSERT_TRUE(eventually(
      [&] {
        const int probe = test::connect_to(port_);
        if (probe >= 0) ::close(probe);
        return probe < 0;
      },
      1s));
  ASSERT_TRUE(test::send_all(fd, request));
  const auto [second, closed] = test::read_until_closed(fd, 5s);
  ::close(fd);
  EXPECT_EQ(second.rfind("HTTP/1.1 503", 0), 0u) << second;
  EXPECT_NE(second.find("the proxy is stopping"), std::string::npos) << second;
  EXPECT_TRUE(closed);

  EXPECT_EQ(streamed.get().body, joined(parts));
  EXPECT_TRUE(finished.get());
}

TEST_F(ShutdownTest, TheGracePeriodBoundsTheWait) {
  const auto parts = events(100);
  SlowUpstream upstream(parts, 100ms);  // ten seconds of answer
  options_.upstream.base_url = upstream.base_url();
  start();
  const std::string id = register_account("slow@example.com", kPassword);
  ASSERT_FALSE(id.empty());

  auto streamed = std::async(
      std::launch::async, [&] { return post("/v1/chat/completions", kStreamBody, id, kPassword); });
  ASSERT_TRUE(eventually([&] { return upstream.sent() >= 1; }));
  const auto began = Steady::now();
  EXPECT_FALSE(server_->shutdown(300ms));
  // Cut at the end of the grace period, not at the end of the answer.
  EXPECT_LT(Steady::now() - began, 5s);
  const HttpAnswer answer = streamed.get();
  EXPECT_LT(answer.body.size(), joined(parts).size());
}

// --- housekeeping ------------------------------------------------------------------------------

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = SqliteProxyStore::open(dir_.path() / "proxy.sqlite");
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
  }

  static std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  void put_code(const std::string& email, std::int64_t expires_at) {
    CodeRecord code;
    code.code_hash = {1, 2, 3};
    code.salt = {4, 5, 6};
    code.created_at = expires_at - 600;
    code.expires_at = expires_at;
    ASSERT_TRUE(store_->put_code_unless_recent(email, code, expires_at));
  }

  // Whether a code for `email` is still stored (asked at a time before any expiry).
  bool code_stored(const std::string& email) {
    const auto taken = store_->take_code_try(email, 0, 1000);
    return taken && taken->has_value();
  }

  // Whether the account's use on `day` is still stored: with a limit of one, a stored unit
  // refuses the next one.
  bool usage_stored(const std::string& account, const std::string& day) {
    const auto granted = store_->take_unit(account, day, 1);
    return granted && !*granted;
  }

  test::TempDir dir_;
  std::unique_ptr<SqliteProxyStore> store_;
  test::ManualClock clock_{test::utc(2026, 3, 10, 9, 30, 0)};
};

TEST_F(HousekeepingTest, DeletesExpiredCodesAndOldUsageButKeepsTheRecent) {
  const auto now = unix_seconds(clock_.now());
  struct CodeCase {
    const char* email;
    std::int64_t expires_at;
    bool kept;
  };
  const CodeCase codes[] = {
      {"long-gone@example.com", now - 86400, false}, {"just-expired@example.com", now - 1, false},
      {"expires-now@example.com", now, false},       {"pending@example.com", now + 1, true},
      {"fresh@example.com", now + 600, true},
  };
  for (const auto& c : codes) put_code(c.email, c.expires_at);

  struct UsageCase {
    const char* day;
    bool kept;
  };
  // Today is 2026-03-10; 35 days are kept besides it: 2026-02-03 is the oldest kept day.
  const UsageCase usage[] = {
      {"2026-03-10", true},  {"2026-03-09", true},  {"2026-02-03", true},
      {"2026-02-02", false}, {"2025-03-10", false},
  };
  for (const auto& u : usage) ASSERT_TRUE(store_->take_unit("account-1", u.day, 5));

  HousekeepingOptions options;
  options.keep_usage_days = 35;
  options.log = nullptr;
  Housekeeping housekeeping(
      *store_, [this] { return clock_.now(); }, options);
  ASSERT_TRUE(housekeeping.run_once());

  for (const auto& c : codes) EXPECT_EQ(code_stored(c.email), c.kept) << c.email;
  for (const auto& u : usage) EXPECT_EQ(usage_stored("account-1", u.day), u.kept) << u.day;
}

TEST_F(HousekeepingTest, RunsOnItsThreadByTheInjectedClockAndStopsAtOnce) {
  const auto now = unix_seconds(clock_.now());
  put_code("later@example.com", now + 3600);
  ASSERT_TRUE(store_->take_unit("account-1", "2026-03-10", 5));

  HousekeepingOptions options;
  options.interval = 20ms;
  options.keep_usage_days = 35;
  options.log = nullptr;
  Housekeeping housekeeping(
      *store_, [this] { return clock_.now(); }, options);
  housekeeping.start();
  std::this_thread::sleep_for(100ms);
  // Several rounds later, nothing due has been deleted.
  EXPECT_TRUE(code_stored("later@example.com"));

  // Two months on by the clock: the code has expired and the day's use is old.
  clock_.advance(std::chrono::days(60));
  EXPECT_TRUE(eventually([&] { return !code_stored("later@example.com"); }));
  EXPECT_TRUE(eventually([&] { return !usage_stored("account-1", "2026-03-10"); }));
  housekeeping.stop();

  // A long interval does not hold up stopping.
  options.interval = std::chrono::minutes(10);
  Housekeeping idle(
      *store_, [this] { return clock_.now(); }, options);
  idle.start();
  std::this_thread::sleep_for(50ms);
  const auto began = Steady::now();
  idle.stop();
  EXPECT_LT(Steady::now() - began, 2s);
}

// --- deployment files --------------------------------------------------------------------------

std::filesystem::path source_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

TEST(DeploymentTest, TheSampleSettingsFileNamesEverySettingAndParses) {
  const std::string text = test::read_file(source_root() / "deploy" / "pebblet-proxy.env.sample");
  ASSERT_FALSE(text.empty());
  // As shipped, every line is a comment: it changes nothing until edited.
  const auto as_is = parse_settings_file(text);
  ASSERT_TRUE(as_is) << as_is.error();
  EXPECT_TRUE(as_is->empty());

  // Every setting is there as "#NAME=value"; uncommented, the lines are valid settings.
  std::string uncommented;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 1 && line[0] == '#' && std::isupper(static_cast<unsigned char>(line[1]))) {
      uncommented += line.substr(1) + "\n";
    }
  }
  const auto values = parse_settings_file(uncommented);
  ASSERT_TRUE(values) << values.error();
  for (const auto& info : setting_infos()) {
    EXPECT_TRUE(values->contains(std::string(info.name))) << info.name;
  }
  // Secrets ship empty.
  for (const char* secret :
       {"PEBBLET_UPSTREAM_API_KEY", "OPENAI_API_KEY", "PEBBLET_SMTP_PASSWORD"}) {
    EXPECT_EQ(values->at(secret), "") << secret;
  }
  const auto resolved =
      resolve_settings(*values, [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_TRUE(resolved) << resolved.error();
}

// --- the program -------------------------------------------------------------------------------

TEST(ProgramOperationsTest, SigtermLetsAStreamInFlightFinishAndRefusesNewConnections) {
  test::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  const auto parts = events(8);
  SlowUpstream upstream(parts, 150ms);
  {
    std::ofstream settings(dir.path() / "proxy.env");
    settings << "PEBBLET_UPSTREAM_BASE_URL=" << upstream.base_url() << "\n"
             << "PEBBLET_UPSTREAM_API_KEY=key\n"
             << "PEBBLET_UPSTREAM_CHAT_MODEL=m\n"
             << "PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL=t\n"
             << "PEBBLET_PROXY_SHUTDOWN_GRACE_S=20\n";
  }
  const Child c =
      spawn_proxy({"--settings", (dir.path() / "proxy.env").string(), "--port", "0", "--database",
                   (dir.path() / "p.sqlite").string(), "--mailer", "console"});
  const std::string ready = read_line(c.out, 10s);
  ASSERT_TRUE(ready.starts_with("pebblet-proxy ready on http://127.0.0.1:")) << ready;
  const int port = std::stoi(ready.substr(ready.rfind(':') + 1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(get(port, "/healthz").status, 200);

  // An account, by the code the console mailer prints.
  HttpCall call;
  call.url = base + "/auth/request";
  call.body = R"({"email":"term@example.com"})";
  ASSERT_EQ(test::http(call).status, 200);
  const std::string line = read_line(c.out, 5s);
  const std::string prefix = "code for term@example.com: ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  call.url = base + "/auth/verify";
  call.body = R"({"email":"term@example.com","code":")" + line.substr(prefix.size(), 6) +
              R"(","password":")" + kPassword + R"("})";
  const auto verified = test::http(call);
  ASSERT_EQ(verified.status, 200) << verified.body;
  const std::string id = json_of(verified).value("accountId", std::string());

  auto streamed = std::async(std::launch::async, [&] {
    HttpCall chat;
    chat.url = base + "/v1/chat/completions";
    chat.body = kStreamBody;
    chat.headers = {"Content-Type: application/json"};
    chat.user = id;
    chat.password = kPassword;
    return test::http(chat);
  });
  ASSERT_TRUE(eventually([&] { return upstream.sent() >= 1; }));
  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  EXPECT_TRUE(eventually(
      [&] {
        const int fd = test::connect_to(port);
        if (fd >= 0) ::close(fd);
        return fd < 0;
      },
      2s));
  EXPECT_LT(upstream.sent(), static_cast<int>(parts.size()));

  const HttpAnswer answer = streamed.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, joined(parts));
  EXPECT_EQ(wait_exit(c.pid, 10s), 0);
  ::close(c.out);
}

}  // namespace
}  // namespace pebblet::proxy
