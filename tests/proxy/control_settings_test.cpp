// What the desktop hands the proxy it starts on the control socket: the line's reading, and the
// real program taking the model service and the owner account from it (never from argv or the
// environment) before it says it is ready.

#include "proxy/control_settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "fake_server.hpp"
#include "http_test_client.hpp"
#include "program_test_support.hpp"
#include "proxy_test_support.hpp"

namespace pebblet::proxy {
namespace {

using namespace std::chrono_literals;
using pebblet::testing::FakeReply;
using pebblet::testing::FakeServer;

// The base URL loses its trailing slash, and the unknown top-level key "later" is ignored.
TEST(ControlSettingsTest, ReadsTheUpstreamAndTheOwner) {
  auto full = parse_control_settings(
      R"({"upstream":{"base_url":"http://127.0.0.1:11434/v1/","api_key":"sk-x","chat_model":"qwen",)"
      R"("transcription_model":"whisper"},"owner":{"account_id":"id-1","password":"pw"},"later":1})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->upstream);
  EXPECT_EQ(full->upstream->base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(full->upstream->api_key, "sk-x");
  EXPECT_EQ(full->upstream->chat_model, "qwen");
  EXPECT_EQ(full->upstream->transcription_model, "whisper");
  ASSERT_TRUE(full->owner);
  EXPECT_EQ(full->owner->account_id, "id-1");
  EXPECT_EQ(full->owner->password, "pw");

  // A service without a key, and a line with neither part, are fine.
  auto keyless = parse_control_settings(
      R"({"upstream":{"base_url":"http://x/v1","chat_model":"m","transcription_model":"t"}})");
  ASSERT_TRUE(keyless) << keyless.error();
  EXPECT_EQ(keyless->upstream->api_key, "");
  EXPECT_FALSE(keyless->owner);
  auto empty = parse_control_settings("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->upstream);
  EXPECT_FALSE(empty->owner);
}

TEST(ControlSettingsTest, RefusesWhatItCannotUseWithoutQuotingIt) {
  const std::string secret = "sk-secret-never-quoted";
  // Refused in turn: text that is not JSON, an array, a service that is not an object, a scheme
  // other than http, an empty chat model, no base URL, a key that is not a string, an empty
  // password, a missing password and a repeated key. The secret is put into the line every time
  // the line has room for it.
  const std::string refused[] = {
      "not json " + secret,
      R"(["sk-secret-never-quoted"])",
      R"({"upstream":"sk-secret-never-quoted"})",
      R"({"upstream":{"base_url":"ftp://x","api_key":"sk-secret-never-quoted","chat_model":"m","transcription_model":"t"}})",
      R"({"upstream":{"base_url":"http://x","api_key":"sk-secret-never-quoted","chat_model":"","transcription_model":"t"}})",
      R"({"upstream":{"api_key":"sk-secret-never-quoted","chat_model":"m","transcription_model":"t"}})",
      R"({"upstream":{"base_url":"http://x","api_key":5,"chat_model":"m","transcription_model":"t"}})",
      R"({"owner":{"account_id":"id","password":""}})",
      R"({"owner":{"account_id":"id"}})",
      R"({"owner":{"account_id":"id","password":"a","password":"b"}})",
  };
  for (const auto& line : refused) {
    auto parsed = parse_control_settings(line);
    ASSERT_FALSE(parsed) << line;
    // The error must never quote the secret, even when it is part of the refused line.
    EXPECT_EQ(parsed.error().find(secret), std::string::npos) << parsed.error();
  }
}

TEST(ControlSettingsTest, ReadsOneLineAndLeavesTheRest) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Twelve bytes: a seven-byte line, its newline, then four more bytes.
  ASSERT_EQ(::write(pair[0], "{\"a\":1}\nrest", 12), 12);
  auto line = read_control_line(pair[1], 1s);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "{\"a\":1}");
  char rest[8] = {};
  // Exactly the four bytes after the newline are still waiting, so read_control_line did not read
  // past the newline.
  EXPECT_EQ(::recv(pair[1], rest, sizeof rest, MSG_DONTWAIT), 4);

  // Nothing in time, too long, and a peer gone before the line: each an error.
  EXPECT_FALSE(read_control_line(pair[1], 50ms));
  ASSERT_EQ(::write(pair[0], "xxxxxxxxxx", 10), 10);
  // Ten bytes with no newline go past a limit of four and fail.
  EXPECT_FALSE(read_control_line(pair[1], 1s, 4));
  ::close(pair[0]);
  // Once the peer has closed, end of input before a newline is an error.
  EXPECT_FALSE(read_control_line(pair[1], 1s));
  ::close(pair[1]);
}

// The program started as the desktop starts it: the settings line on the control socket.
class HandedOverTest : public ::testing::Test {
 protected:
  // Points the data and home directories at the test's temporary directory, and makes the fake
  // service answer every chat request with a fixed Japanese reply.
  HandedOverTest() {
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    Json reply = Json::object();
    reply["choices"] =
        Json::array({{{"message", {{"role", "assistant"}, {"content", "ずんだもんなのだ"}}}}});
    upstream_.reply("/v1/chat/completions", FakeReply{200, reply.dump()});
  }

  // Starts the proxy, writes `line` on its control socket and gives its ready line.
  std::string start(const std::string& line, std::vector<std::string> env = {}) {
    // The child gets pair[1] as its control socket; once it is spawned, the parent closes its own
    // copy and keeps pair[0] to write the settings line. The answer is the child's first line of
    // output within ten seconds, or an empty string.
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    test::SpawnOptions options;
    options.control = pair[1];
    options.err = dir_.path() / "proxy.err";
    options.env = std::move(env);
    child_ = test::spawn_proxy({"--port", "0", "--database", (dir_.path() / "p.sqlite").string(),
                                "--mailer", "console", "--control-fd", "3", "--control-settings"},
                               options);
    ::close(pair[1]);
    control_ = pair[0];
    EXPECT_EQ(::write(control_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return test::read_line(child_.out, 10s);
  }

  ~HandedOverTest() override {
    if (control_ >= 0) ::close(control_);
    // Waits for the child unless a test has already reaped it and set pid to -1.
    if (child_.pid > 0) test::wait_exit(child_.pid, 10s);
    if (child_.out >= 0) ::close(child_.out);
  }

  // The whole file as a string, or an empty one when it cannot be read.
  std::string file(const std::string& name) {
    std::ifstream in(dir_.path() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempDir dir_;
  FakeServer upstream_;
  test::Child child_;
  int control_ = -1;
};

TEST_F(HandedOverTest, TheOwnerChatsWithTheHandedOverServiceAtOnce) {
  const std::string line = R"({"upstream":{"base_url":")" + upstream_.base_url() +
                           R"(/v1","api_key":"sk-handed-over","chat_model":"handed-model",)"
                           R"("transcription_model":"handed-whisper"},)"
                           R"("owner":{"account_id":"owner-1","password":"owner-password-0123"}})"
                           "\n";
  // The environment names another service: what the desktop handed over wins.
  const std::string ready = start(line, {"PEBBLET_UPSTREAM_BASE_URL=http://127.0.0.1:9/v1",
                                         "PEBBLET_UPSTREAM_CHAT_MODEL=env-model",
                                         "PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL=env-whisper"});
  ASSERT_TRUE(ready.starts_with("pebblet-proxy ready on http://127.0.0.1:"))
      << ready << file("proxy.err");
  const std::string base =
      ready.substr(ready.find("http://"), ready.size() - ready.find("http://") - 1);

  test::HttpCall call;
  call.url = base + "/v1/chat/completions";
  call.user = "owner-1";
  call.password = "owner-password-0123";
  // The client names its own model, but the body sent upstream must carry the model that was
  // handed over.
  call.body = R"({"model":"client-model","messages":[{"role":"user","content":"やあ"}]})";
  const auto answer = test::http(call);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("ずんだもんなのだ"), std::string::npos);
  ASSERT_EQ(upstream_.request_count(), 1u);
  const auto sent = upstream_.requests()[0];
  // The handed-over key reaches the service as a bearer token.
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-handed-over");
  EXPECT_NE(sent.body.find("handed-model"), std::string::npos) << sent.body;

  // The secrets appear in no argument and in nothing the proxy wrote.
  std::ifstream cmdline("/proc/" + std::to_string(child_.pid) + "/cmdline");
  std::stringstream args;
  args << cmdline.rdbuf();
  for (const std::string secret : {"sk-handed-over", "owner-password-0123"}) {
    EXPECT_EQ(args.str().find(secret), std::string::npos);
    EXPECT_EQ(file("proxy.err").find(secret), std::string::npos) << file("proxy.err");
  }

  // A wrong password for the owner is refused like any other.
  call.password = "wrong";
  EXPECT_EQ(test::http(call).status, 401);
}

TEST_F(HandedOverTest, ABadLineStopsTheStartWithAReason) {
  // An owner that is not an object stops the start: no ready line, exit status 1 and the reason in
  // stderr.
  const std::string ready = start("{\"owner\": 5}\n");
  EXPECT_EQ(ready, "");
  EXPECT_EQ(test::wait_exit(child_.pid, 10s), 1);
  // The child has been reaped here, so the fixture's destructor must not wait for it again.
  child_.pid = -1;
  EXPECT_NE(file("proxy.err").find("owner is not an object"), std::string::npos)
      << file("proxy.err");
}

}  // namespace
}  // namespace pebblet::proxy
