// The proxy under hostile load, for real: floods of idle and trickling connections, floods of
// wrong passwords, and clients that half-close. Whatever they do, /healthz and clients that have
// signed in are answered.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "fake_server.hpp"
#include "proxy_fixture.hpp"

namespace pebblet::proxy {
namespace {

using namespace std::chrono_literals;
using pebblet::testing::FakeReply;
using pebblet::testing::FakeServer;
using test::HttpAnswer;
using test::HttpCall;
using test::json_of;

constexpr const char* kPassword = "hunter2hunter2";

class LoadTest : public test::ProxyFixture {
 protected:
  LoadTest() { options_.upstream.base_url = upstream_.base_url() + "/v1"; }

  HttpAnswer health(const std::string& source = {}) {
    HttpCall call;
    call.method = "GET";
    call.url = url("/healthz");
    call.source = source;
    return test::http(call);
  }

  HttpAnswer validate(const std::string& user, const std::string& password,
                      const std::string& source = {}) {
    HttpCall call;
    call.url = url("/auth/validate");
    call.user = user;
    call.password = password;
    call.source = source;
    return test::http(call);
  }

  // `n` connections spread over the loopback addresses 127.0.<block>.1 and up, `per_address`
  // each, every one having sent `sent`.
  std::vector<int> open_many(int n, int per_address, int block, const std::string& sent) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const std::string from =
          "127.0." + std::to_string(block) + "." + std::to_string(1 + i / per_address);
      const int fd = test::connect_to(port_, from.c_str());
      EXPECT_GE(fd, 0) << "connection " << i;
      if (fd < 0) break;
      if (!sent.empty()) test::send_all(fd, sent);
      fds.push_back(fd);
    }
    return fds;
  }

  // /healthz and a signed-in client are each answered, several times, within a generous bound.
  void expect_served(const std::string& account) {
    for (int i = 0; i < 3; ++i) {
      const auto started = std::chrono::steady_clock::now();
      const auto h = health();
      EXPECT_EQ(h.status, 200) << "health check " << i;
      const auto v = validate(account, kPassword);
      EXPECT_EQ(v.status, 200) << "signed-in client " << i << ": " << v.body;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "round " << i;
    }
  }

  FakeServer upstream_;
};

// Half-open requests (a head that never ends), and idle connections that send nothing, far more
// than the connection limit, from many addresses and from one.
TEST_F(LoadTest, IdleAndTricklingFloodsLeaveHealthChecksAndSignedInClientsServed) {
  start();
  const std::string id = register_account("held@example.com", kPassword);
  struct Case {
    const char* name;
    int connections;
    int per_address;
    std::string sent;
  };
  const Case cases[] = {
      {"slowloris, 700 half-open", 700, 20, "POST /auth/request HTTP/1.1\r\nHost: x\r\nX-A: "},
      {"2000 idle", 2000, 40, ""},
      {"600 idle from one address", 600, 600, ""},
  };
  int block = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fds = open_many(c.connections, c.per_address, block++, c.sent);
    std::this_thread::sleep_for(300ms);
    expect_served(id);
    for (int fd : fds) ::close(fd);
  }
}

// One address's connections waiting for a request are bounded on their own: its oldest close at
// once for new ones, long before the head limit, while another address's are left alone.
TEST_F(LoadTest, WaitingConnectionsAreBoundedPerAddress) {
  options_.limits.max_waiting_per_address = 10;
  start();
  const auto other = open_many(5, 5, 2, "");
  const auto fds = open_many(40, 40, 1, "");
  std::this_thread::sleep_for(500ms);
  const auto closed = [](const std::vector<int>& set) {
    int n = 0;
    for (int fd : set) n += test::read_until_closed(fd, 20ms).second ? 1 : 0;
    return n;
  };
  EXPECT_EQ(closed(fds), 30);
  EXPECT_EQ(closed(other), 0);
  for (int fd : fds) ::close(fd);
  for (int fd : other) ::close(fd);
}

// Beyond the bound in all, the addresses holding the most waiting connections lose them, not
// a client with a single one, however long it has waited.
TEST_F(LoadTest, FloodingAddressesLoseTheirWaitingConnectionsFirst) {
  options_.limits.max_connections = 16;  // 14 may wait, 2 are kept in reserve
  start();
  const auto lone = open_many(1, 1, 7, "");
  std::this_thread::sleep_for(100ms);
  const auto flood = open_many(40, 10, 8, "");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(test::read_until_closed(lone.front(), 20ms).second);
  int closed = 0;
  for (int fd : flood) closed += test::read_until_closed(fd, 20ms).second ? 1 : 0;
  EXPECT_EQ(closed, 40 - 13);
  EXPECT_EQ(health().status, 200);
  for (int fd : flood) ::close(fd);
  ::close(lone.front());
}

// A connection has the head limit to send its request (and again between requests), unless a
// request on it has signed in: then it may stay idle for the I/O limit.
TEST_F(LoadTest, OnlySignedInConnectionsMayIdleBeyondTheHeadLimit) {
  options_.limits.head_timeout = 1s;
  options_.limits.io_timeout = 6s;
  start();
  const std::string id = register_account("idle@example.com", kPassword);
  const std::string basic = base64_encode(id + ":" + kPassword);
  struct Case {
    const char* name;
    std::string request;  // empty: none, the connection stays silent
    bool stays_open;
  };
  const Case cases[] = {
      {"silent", "", false},
      {"health check", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"wrong password",
       "POST /auth/validate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nAuthorization: Basic " +
           base64_encode(id + ":wrong") + "\r\n\r\n",
       false},
      {"signed in",
       "POST /auth/validate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nAuthorization: Basic " +
           basic + "\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    const int fd = test::connect_to(port_);
    ASSERT_GE(fd, 0);
    if (!c.request.empty()) {
      test::send_all(fd, c.request);
      const auto [answer, closed] = test::read_until_closed(fd, 1500ms);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.name << ": " << answer;
    }
    const auto [rest, closed] = test::read_until_closed(fd, 3s);
    EXPECT_EQ(closed, !c.stays_open) << c.name;
    if (c.stays_open) {
      test::send_all(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
      const auto [again, gone] = test::read_until_closed(fd, 1500ms);
      EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << c.name << ": " << again;
    }
    ::close(fd);
  }
}

// 300 wrong passwords, 150 at once, each from its own address and for its own user name so that
// no per-key limit holds them back: every one costs an Argon2 run. Those beyond the hashing queue
// are answered 503 with Retry-After at once; /healthz and a client whose sign-in is remembered
// are answered throughout.
TEST_F(LoadTest, PasswordFloodIsBoundedAndLeavesOthersServed) {
  rules_.pwhash_ops = 2;
  rules_.pwhash_mem = 16 * 1024 * 1024;
  start();
  const std::string id = register_account("calm@example.com", kPassword);
  ASSERT_EQ(validate(id, kPassword).status, 200);  // remembered from now on

  std::mutex mutex;
  std::vector<HttpAnswer> answers;
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flood;
  for (int i = 0; i < 150; ++i) {
    flood.emplace_back([&, i] {
      for (int round = 0; round < 2; ++round) {
        HttpCall call;
        call.url = url("/auth/validate");
        call.user = "guess" + std::to_string(i) + "-" + std::to_string(round) + "@example.com";
        call.password = "wrong";
        call.source = "127.0.3." + std::to_string(1 + i);
        call.timeout_ms = 60000;
        auto a = test::http(call);
        std::lock_guard lock(mutex);
        answers.push_back(std::move(a));
      }
    });
  }
  std::thread watcher([&] {
    while (flooding) {
      expect_served(id);
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& t : flood) t.join();
  flooding = false;
  watcher.join();

  int refused = 0, busy = 0;
  for (const auto& a : answers) {
    if (a.status == 200 && !json_of(a).value("ok", true)) {
      ++refused;
    } else if (a.status == 503) {
      ++busy;
      EXPECT_TRUE(a.has_header("Retry-After: ")) << a.body;
    } else {
      ADD_FAILURE() << "unexpected answer " << a.status << ": " << a.body;
    }
  }
  EXPECT_EQ(refused + busy, 300);
  EXPECT_GT(busy, 0);
}

// Wrong passwords make further tries of that account, and from that address, wait: the right
// password is refused (429 with Retry-After) until the wait is over. Unknown names are held back
// alike, so the limit does not tell which accounts exist.
TEST_F(LoadTest, RepeatedWrongPasswordsMakeTheAccountAndTheAddressWait) {
  options_.limits.account_failures = 5;
  options_.limits.address_failures = 8;
  start();
  const std::string id = register_account("guarded@example.com", kPassword);
  struct Case {
    const char* name;
    std::string user;
  };
  const Case cases[] = {{"known account", id}, {"unknown account", "ghost@example.com"}};
  for (const auto& c : cases) {
    // Each from its own address, so that only the account's count matters here.
    for (int i = 0; i < 6; ++i) {
      const auto a = validate(c.user, "wrong", "127.0.4." + std::to_string(1 + i));
      EXPECT_EQ(a.status, 200) << c.name << " try " << i;
    }
    const auto held = validate(c.user, kPassword, "127.0.5.1");
    EXPECT_EQ(held.status, 429) << c.name << ": " << held.body;
    EXPECT_TRUE(held.has_header("Retry-After: 1")) << c.name;
  }
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(validate(id, kPassword).status, 200) << "after the wait";

  // One address trying many names is held back as a whole, other addresses are not.
  for (int i = 0; i < 9; ++i) validate("name" + std::to_string(i), "wrong", "127.0.6.1");
  EXPECT_EQ(validate(id, kPassword, "127.0.6.1").status, 429);
  EXPECT_EQ(validate(id, kPassword, "127.0.6.2").status, 200);
}

// A client that sends its request and then half-closes (shutdown of its sending side) still gets
// its answer, also when the answer takes a while.
TEST_F(LoadTest, HalfClosedClientsGetTheirAnswer) {
  upstream_.on("/v1/chat/completions", [](const auto& request) {
    std::this_thread::sleep_for(700ms);
    if (request.body.find("\"stream\":true") != std::string::npos) {
      return FakeReply{
          200, "data: {\"choices\":[{\"delta\":{\"content\":\"はい\"}}]}\n\ndata: [DONE]\n\n",
          "text/event-stream"};
    }
    return FakeReply{200, R"({"choices":[{"message":{"content":"はい"}}]})"};
  });
  rules_.pwhash_ops = 2;
  rules_.pwhash_mem = 32 * 1024 * 1024;
  start();
  const std::string id = register_account("half@example.com", kPassword);
  const std::string auth = "Authorization: Basic " + base64_encode(id + ":" + kPassword) + "\r\n";
  const std::string chat = R"({"messages":[{"role":"user","content":"やあ"}]})";
  const std::string streamed = R"({"stream":true,"messages":[{"role":"user","content":"やあ"}]})";
  const std::string wrong = "Authorization: Basic " + base64_encode(id + ":wrong") + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"health check", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"sign-in check",
       "POST /auth/validate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + auth + "\r\n",
       "HTTP/1.1 200"},
      {"slow relayed chat",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           auth + "Content-Length: " + std::to_string(chat.size()) + "\r\n\r\n" + chat,
       "HTTP/1.1 200"},
      {"slow streamed chat",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           auth + "Content-Length: " + std::to_string(streamed.size()) + "\r\n\r\n" + streamed,
       "HTTP/1.1 200"},
      {"password check (Argon2)",
       "POST /auth/validate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + wrong + "\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    const int fd = test::connect_to(port_);
    ASSERT_GE(fd, 0);
    test::send_all(fd, c.request);
    ::shutdown(fd, SHUT_WR);
    const auto [answer, closed] = test::read_until_closed(fd, 5s);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer;
    EXPECT_TRUE(closed) << c.name;
    ::close(fd);
  }
}

}  // namespace
}  // namespace pebblet::proxy
