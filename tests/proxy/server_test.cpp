// The proxy over HTTP for real: its five routes against a real SQLite file and Accounts, a
// stand-in upstream, and the limits on what a client may send.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/secret_scan.hpp"
#include "fake_server.hpp"
#include "program_test_support.hpp"
#include "proxy/multipart.hpp"
#include "proxy_fixture.hpp"

namespace pebblet::proxy {
namespace {

using namespace std::chrono_literals;
using pebblet::testing::FakeReply;
using pebblet::testing::FakeServer;
using pebblet::testing::RecordedRequest;
using test::Child;
using test::HttpAnswer;
using test::HttpCall;
using test::json_of;
using test::read_line;
using test::spawn_proxy;
using test::wait_exit;

constexpr const char* kPassword = "hunter2hunter2";

class ServerTest : public test::ProxyFixture {
 protected:
  // Runs before each test body, so a test may still change options_, for example clearing the base
  // URL, before it calls start(). Replies are registered under paths that begin with "/v1", which
  // this base supplies.
  ServerTest() { options_.upstream.base_url = upstream_.base_url() + "/v1"; }
  FakeServer upstream_;
};

// Checks that validation accepts the account id or the e-mail address in any letter case. A wrong
// password or an unknown user still gets 200 with ok false; only a request with no credentials at
// all gets 401.
TEST_F(ServerTest, RegistersAndValidatesWithTheIdOrTheAddress) {
  start();
  const std::string id = register_account("Mio@Example.com", kPassword);
  ASSERT_FALSE(id.empty());

  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool ok;
  };
  // Each case is sent as Basic credentials. The last two share the refused shape, so neither
  // reveals whether the user exists.
  const Case cases[] = {
      {"account id", id, kPassword, true},
      {"e-mail address", "mio@example.com", kPassword, true},
      {"e-mail address as typed", "Mio@Example.com", kPassword, true},
      {"wrong password", id, "not-the-password", false},
      {"unknown user", "nobody@example.com", kPassword, false},
  };
  for (const auto& c : cases) {
    const auto a = post("/auth/validate", "", c.user, c.password);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    const auto j = json_of(a);
    EXPECT_EQ(j["ok"], c.ok) << c.name;
    // On success accountId repeats the registered id. On refusal the field is still present but
    // holds an empty string.
    EXPECT_EQ(j["accountId"], c.ok ? id : std::string()) << c.name;
  }
  // No credentials at all: the desktop opens its account gate on 401.
  const auto none = post("/auth/validate", "");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(json_of(none)["error"], "Unauthorized");
  // The header must carry the Basic challenge, not just the 401 status.
  EXPECT_TRUE(none.has_header("WWW-Authenticate: Basic"));
}

// The case table relies on earlier steps: "existing account" needs the registration above, and
// "again within the minute" needs the successful request just sent for the same address.
TEST_F(ServerTest, CodeRequestsAnswerEveryRowOfTheInterface) {
  start();
  register_account("taken@example.com", kPassword);
  ASSERT_EQ(post("/auth/request", R"({"email":"new@example.com"})").status, 200);
  // The code that was sent must be six characters long.
  EXPECT_EQ(last_code("new@example.com").size(), 6u);

  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string error;
  };
  // The last three cases must all be rejected as invalid input: a form body, a non-string e-mail,
  // and a JSON object with the key given twice. The duplicate key gets 400 rather than either
  // value being picked.
  const Case cases[] = {
      {"existing account", R"({"email":"taken@example.com"})", 409, "Account already exists"},
      {"again within the minute", R"({"email":"new@example.com"})", 429, "too_many_requests"},
      {"malformed address", R"({"email":"no-at-sign"})", 400, "validation_error"},
      {"not JSON", "email=a@example.com", 400, "validation_error"},
      {"email not a string", R"({"email":5})", 400, "validation_error"},
      {"duplicate key", R"({"email":"a@example.com","email":"b@example.com"})", 400,
       "validation_error"},
  };
  for (const auto& c : cases) {
    const auto a = post("/auth/request", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(json_of(a)["error"], c.error) << c.name;
  }
  // A minute later a new code may be sent.
  clock_.advance(61s);
  // clock_ is a test clock, so moving it on 61 seconds passes the one-minute window without any
  // real waiting.
  EXPECT_EQ(post("/auth/request", R"({"email":"new@example.com"})").status, 200);
}

TEST_F(ServerTest, VerifyRefusesWrongExpiredAndOverusedCodes) {
  // Sets the wrong-try limit that the first block below uses up exactly.
  rules_.max_tries = 5;
  start();
  // Builds the JSON by plain concatenation, so its arguments must contain no quote or backslash.
  auto verify = [&](const std::string& email, const std::string& code,
                    const std::string& password = kPassword) {
    return post("/auth/verify", R"({"email":")" + email + R"(","code":")" + code +
                                    R"(","password":")" + password + R"("})");
  };
  // Refusals come back as 200 with this exact body, the same shape that /auth/validate uses.
  const nlohmann::json refused = {{"ok", false}, {"accountId", ""}};

  // Five wrong tries kill the code: the right one no longer works.
  ASSERT_EQ(post("/auth/request", R"({"email":"tries@example.com"})").status, 200);
  const std::string code = last_code("tries@example.com");
  // Picks a wrong code that cannot equal the real one: all zeros, unless the real code is all
  // zeros, in which case all ones.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) {
    const auto a = verify("tries@example.com", wrong);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json_of(a), refused);
  }
  // Here the correct code gets the same refusal, because the five failures above reached
  // max_tries.
  EXPECT_EQ(json_of(verify("tries@example.com", code)), refused);

  // A code is good for ten minutes.
  ASSERT_EQ(post("/auth/request", R"({"email":"late@example.com"})").status, 200);
  // One second past the ten-minute lifetime, so the code has just expired.
  clock_.advance(10min + 1s);
  EXPECT_EQ(json_of(verify("late@example.com", last_code("late@example.com"))), refused);

  // A password shorter than 8 characters is refused as invalid and keeps the code.
  ASSERT_EQ(post("/auth/request", R"({"email":"short@example.com"})").status, 200);
  const std::string short_code = last_code("short@example.com");
  // Seven characters is one short of the minimum. This is a 400 error, unlike wrong codes, which
  // get 200 with ok false.
  const auto too_short = verify("short@example.com", short_code, "1234567");
  EXPECT_EQ(too_short.status, 400);
  EXPECT_EQ(json_of(too_short)["error"], "validation_error");
  const auto good = verify("short@example.com", short_code);
  EXPECT_EQ(json_of(good)["ok"], true);

  // Missing fields.
  const auto missing = post("/auth/verify", R"({"email":"short@example.com","code":"1"})");
  EXPECT_EQ(missing.status, 400);
}

TEST_F(ServerTest, ChatIsRelayedWithTheProxysKeyAndModel) {
  // The reply's content type includes a charset, and the proxy must return it unchanged together
  // with the UTF-8 body.
  upstream_.reply("/v1/chat/completions",
                  FakeReply{200, R"({"choices":[{"message":{"content":"やあ"}}]})",
                            "application/json; charset=utf-8"});
  start();
  const std::string id = register_account("chat@example.com", kPassword);

  // The client names its own model and sends its own credentials; neither may reach the upstream
  // as given.
  const auto a = post("/v1/chat/completions",
                      R"({"model":"client-model","messages":[{"role":"user","content":"hi"}]})", id,
                      kPassword);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"choices":[{"message":{"content":"やあ"}}]})");
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");

  ASSERT_EQ(upstream_.request_count(), 1u);
  const RecordedRequest sent = upstream_.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  // The upstream sees only the proxy's own bearer key, taken from its options.
  EXPECT_EQ(sent.header("authorization"), "Bearer upstream-secret-key");
  const auto body = nlohmann::json::parse(sent.body);
  // The model field is replaced with the proxy's configured chat model, while the messages pass
  // through.
  EXPECT_EQ(body["model"], "proxy-chat-model");
  EXPECT_EQ(body["messages"][0]["content"], "hi");
  // Nothing of the client's credentials travels on.
  EXPECT_EQ(sent.body.find(kPassword), std::string::npos);
  for (const auto& [name, value] : sent.headers) {
    // Basic credentials travel as the base64 of "id:password", so every header sent upstream is
    // searched for that encoded form.
    EXPECT_EQ(value.find(base64_encode(id + ":" + kPassword)), std::string::npos) << name;
  }

  // The request log names the account but holds no secret.
  const std::string log = log_once_it_holds("POST /v1/chat/completions 200");
  EXPECT_NE(log.find("POST /v1/chat/completions 200"), std::string::npos) << log;
  EXPECT_NE(log.find("account=" + id), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find("upstream-secret-key"), std::string::npos);
  // The verification code issued at registration must not appear in the log either.
  EXPECT_EQ(log.find(last_code("chat@example.com")), std::string::npos);
}

// Each case replaces the upstream's reply, so every loop iteration checks one status. The 503 case
// has an empty body, which must also come back empty.
TEST_F(ServerTest, UpstreamErrorsArePassedBackUnchanged) {
  start();
  const std::string id = register_account("err@example.com", kPassword);
  struct Case {
    int status;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})",
       "application/json"},
      {500, "upstream exploded", "text/plain"},
      {503, "", "text/plain"},
  };
  for (const auto& c : cases) {
    upstream_.reply("/v1/chat/completions", FakeReply{c.status, c.body, c.type});
    // A body with an empty messages list is enough; the proxy does not check the chat content
    // itself.
    const auto a = post("/v1/chat/completions", R"({"messages":[]})", id, kPassword);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.content_type, c.type);
  }
}

// An upstream that repeats its request in a refusal must not hand the proxy's key to the client:
// the refusal keeps its status and words, with the key taken out in every spelling.
TEST_F(ServerTest, AnUpstreamEchoingItsRequestNeverShowsTheProxysKey) {
  start();
  const std::string id = register_account("echo@example.com", kPassword);
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> spell;
    bool words_kept;  // the common spellings are cut out; the rarer ones withhold the whole answer
  } spellings[] = {
      {"as sent", [](const std::string& k) { return k; }, true},
      {"every byte percent-encoded",
       [](const std::string& k) {
         std::string out;
         char hex[4];
         for (const char c : k) {
           // Writes each byte as "%XX" in capitals. Four bytes hold the three characters plus the
           // terminating NUL.
           std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
           out += hex;
         }
         return out;
       },
       false},
      {"every character \\u-escaped",
       [](const std::string& k) {
         std::string out;
         char hex[8];
         for (const char c : k) {
           std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(c));
           out += hex;
         }
         return out;
       },
       false},
      {"HTML references",
       [](const std::string& k) {
         std::string out;
         // Writes each byte as a decimal reference, for example 'a' becomes "&#97;".
         for (const char c : k) out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
         return out;
       },
       false},
  };
  // The scanner for the proxy's key, used to check every answer the client receives.
  const SecretScan key({"upstream-secret-key"});
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.name);
    // The handler echoes back whatever key the proxy actually sent, so the test does not depend on
    // knowing the key in advance.
    upstream_.on("/v1/chat/completions", [&](const RecordedRequest& r) {
      const std::string auth = r.header("authorization").value_or("");
      // Takes the text after the first space, that is, after "Bearer". If there were no space,
      // npos + 1 wraps to 0 and the whole header would be used.
      const std::string key_part = auth.substr(auth.find(' ') + 1);
      return FakeReply{500, "you sent: Authorization: Bearer " + spelling.spell(key_part),
                       "text/plain"};
    });
    // Both the plain relay and the streaming relay must scrub the echo.
    for (const std::string& body :
         {std::string(R"({"messages":[]})"), std::string(R"({"messages":[],"stream":true})")}) {
      const auto a = post("/v1/chat/completions", body, id, kPassword);
      EXPECT_EQ(a.status, 500);
      EXPECT_FALSE(key.found_in(a.body)) << a.body;
      if (spelling.words_kept) {
        // Only the key is replaced by the marker; the rest of the upstream's words survive.
        EXPECT_TRUE(a.body.starts_with("you sent: Authorization: Bearer [redacted]")) << a.body;
      } else {
        // For the rarer spellings the whole upstream body is replaced by a JSON answer, which is
        // why the content type changes too.
        EXPECT_NE(a.body.find("answer_withheld"), std::string::npos) << a.body;
        EXPECT_EQ(a.content_type, "application/json");
      }
    }
  }
  ASSERT_GE(upstream_.request_count(), 1u);
  // Confirms the upstream really received the key, so the scrubbing checks above are not vacuous.
  EXPECT_EQ(upstream_.requests()[0].header("authorization"), "Bearer upstream-secret-key");
}

TEST_F(ServerTest, RelayedRoutesNeedCredentialsAndAJsonBody) {
  start();
  const std::string id = register_account("auth@example.com", kPassword);
  upstream_.reply("/v1/chat/completions", FakeReply{200, "{}"});
  // Both relayed routes are checked, first with an empty user and password, then with a wrong
  // password for a real account.
  for (const std::string path : {"/v1/chat/completions", "/v1/audio/transcriptions"}) {
    for (const auto& [user, password] :
         std::vector<std::pair<std::string, std::string>>{{"", ""}, {id, "wrong-password"}}) {
      const auto a = post(path, "{}", user, password);
      EXPECT_EQ(a.status, 401) << path << " as '" << user << "'";
      EXPECT_EQ(json_of(a)["error"], "Unauthorized");
    }
  }
  // A raw Authorization header whose credentials are not valid base64 must be refused like missing
  // credentials, not rejected as bad input.
  HttpCall garbled;
  garbled.url = url("/v1/chat/completions");
  garbled.headers = {"Authorization: Basic !!!notbase64"};
  EXPECT_EQ(test::http(garbled).status, 401);

  // After authentication succeeds, a JSON array and truncated JSON are both the client's error
  // (400).
  EXPECT_EQ(post("/v1/chat/completions", "[1,2]", id, kPassword).status, 400);
  EXPECT_EQ(post("/v1/chat/completions", "{", id, kPassword).status, 400);
  // None of the refused requests above was forwarded upstream.
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(ServerTest, WithoutAnUpstreamRelayedRoutesAnswer503InBothLanguages) {
  // An empty base URL leaves the proxy without an upstream, yet it still starts and serves the
  // account routes.
  options_.upstream.base_url.clear();
  start();
  const std::string id = register_account("none@example.com", kPassword);
  const auto a = post("/v1/chat/completions", "{}", id, kPassword);
  EXPECT_EQ(a.status, 503);
  // The one message names both environment settings and gives the advice in Japanese and in
  // English.
  const std::string message = json_of(a)["message"];
  EXPECT_NE(message.find("PEBBLET_UPSTREAM_BASE_URL"), std::string::npos);
  EXPECT_NE(message.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_NE(message.find("設定してください"), std::string::npos);
  EXPECT_NE(message.find("No upstream"), std::string::npos);
  // The body must not contain these status numbers, which could read as a status to the desktop.
  for (const char* number : {"401", "409", "429"}) {
    EXPECT_EQ(a.body.find(number), std::string::npos) << number;
  }
}

TEST_F(ServerTest, AnUnreachableUpstreamIsABadGateway) {
  // A base URL on which nothing answers, so the connection attempt itself fails.
  options_.upstream.base_url = pebblet::testing::unreachable_base_url();
  start();
  const std::string id = register_account("gone@example.com", kPassword);
  const auto a = post("/v1/chat/completions", "{}", id, kPassword);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(json_of(a)["error"], "bad_gateway");
  // The message must not carry the port, which could read as a status to the desktop.
  EXPECT_EQ(a.body.find("127.0.0.1"), std::string::npos);
}

TEST_F(ServerTest, TheDailyAllowanceRenewsAtUtcMidnight) {
  // Two relayed calls per account per day, with the clock one minute before UTC midnight.
  rules_.daily_allowance = 2;
  clock_.set(test::utc(2026, 3, 1, 23, 59, 0));
  upstream_.reply("/v1/chat/completions", FakeReply{200, "{}"});
  start();
  const std::string id = register_account("daily@example.com", kPassword);
  EXPECT_EQ(post("/v1/chat/completions", "{}", id, kPassword).status, 200);
  // Logging in by e-mail address draws on the same account's allowance as logging in by id.
  EXPECT_EQ(post("/v1/chat/completions", "{}", "daily@example.com", kPassword).status, 200);
  const auto over = post("/v1/chat/completions", "{}", id, kPassword);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(json_of(over)["error"], "Daily limit exceeded");
  // The refused third call was never forwarded, so the count is still two.
  EXPECT_EQ(upstream_.request_count(), 2u);

  // One minute later, at UTC midnight, the allowance is full again.
  clock_.set(test::utc(2026, 3, 2, 0, 0, 0));
  EXPECT_EQ(post("/v1/chat/completions", "{}", id, kPassword).status, 200);
  EXPECT_EQ(upstream_.request_count(), 3u);
}

TEST_F(ServerTest, TranscriptionIsRelayedWithTheProxysModel) {
  upstream_.reply("/v1/audio/transcriptions", FakeReply{200, "こんにちは\n", "text/plain"});
  start();
  const std::string id = register_account("voice@example.com", kPassword);
  std::string audio = "RIFF";
  // The audio holds all 256 byte values, including NUL, CR and LF, so any text handling of the
  // file part would show up as a mismatch.
  for (int i = 0; i < 256; ++i) audio += static_cast<char>(i);  // every byte value
  const std::string boundary = "------client-boundary";
  // Builds a three-part form (model, file, response_format) with the file in the middle, framed by
  // the client's own boundary.
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
                           "--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                           audio + "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; "
                           "name=\"response_format\"\r\n\r\ntext\r\n--" +
                           boundary + "--\r\n";
  HttpCall call;
  call.url = url("/v1/audio/transcriptions");
  call.body = form;
  call.headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
  call.user = id;
  call.password = kPassword;
  const auto a = test::http(call);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "こんにちは\n");
  EXPECT_EQ(a.content_type, "text/plain");

  ASSERT_EQ(upstream_.request_count(), 1u);
  const auto sent = upstream_.requests()[0];
  EXPECT_EQ(sent.header("authorization"), "Bearer upstream-secret-key");
  const auto type = sent.header("content-type").value_or("");
  // The proxy may reframe the form, so the boundary is read back from the forwarded Content-Type
  // rather than assumed.
  const auto sent_boundary = form_boundary(type);
  ASSERT_TRUE(sent_boundary) << type;
  const auto parts = parse_form(sent.body, *sent_boundary);
  ASSERT_TRUE(parts) << parts.error();
  std::map<std::string, FormPart> by_name;
  // Parts are indexed by name, and a repeated name would overwrite an earlier one; the size check
  // below catches an extra or missing part.
  for (const auto& p : *parts) by_name[p.name] = p;
  EXPECT_EQ(parts->size(), 3u);
  // As with chat, the client's model is replaced with the proxy's configured one.
  EXPECT_EQ(by_name["model"].data, "proxy-whisper");
  EXPECT_EQ(by_name["file"].data, audio);
  EXPECT_EQ(by_name["file"].file_name, "audio.wav");
  EXPECT_EQ(by_name["file"].content_type, "audio/wav");
  EXPECT_EQ(by_name["response_format"].data, "text");

  // A body that is not a form is the client's error, and costs no allowance.
  call.headers = {"Content-Type: application/json"};
  EXPECT_EQ(test::http(call).status, 400);
  call.headers = {"Content-Type: multipart/form-data; boundary=other"};
  EXPECT_EQ(test::http(call).status, 400);
  EXPECT_EQ(upstream_.request_count(), 1u);
}

TEST_F(ServerTest, UnknownRoutesAndMethodsAreRefused) {
  start();
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  // Unknown paths get 404; known paths with the wrong method get 405.
  const Case cases[] = {
      {"POST", "/auth/unknown", 404},
      {"GET", "/v1/models", 404},
      {"GET", "/auth/request", 405},
      {"PUT", "/v1/chat/completions", 405},
  };
  for (const auto& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.url = url(c.path);
    EXPECT_EQ(test::http(call).status, c.status) << c.method << " " << c.path;
  }
}

// --- limits: whatever a client sends, the proxy answers the next client -------------------------

class LimitsTest : public test::ProxyFixture {
 protected:
  // Small limits let the tests reach them with payloads of a few kilobytes. The one-second
  // timeouts keep the slow-client checks short.
  LimitsTest() {
    options_.limits.max_json_body = 4096;
    options_.limits.max_upload_body = 64 * 1024;
    options_.limits.max_header_bytes = 8192;
    options_.limits.io_timeout = 1s;
    options_.limits.head_timeout = 1s;
  }
  // The proxy still answers a plain request at once.
  void expect_answering() {
    // An invalid address is refused at once with 400, which shows the proxy is still reading and
    // answering requests.
    const auto a = post("/auth/request", R"({"email":"bad"})");
    EXPECT_EQ(a.status, 400);
  }
};

TEST_F(LimitsTest, OversizedHeadersAndBodiesAreRefused) {
  start();
  HttpCall big_header;
  big_header.url = url("/auth/request");
  // 20000 bytes of header is far above the 8192 limit, so the answer must be 431 before any
  // routing.
  big_header.headers = {"X-Filler: " + std::string(20000, 'a')};
  EXPECT_EQ(test::http(big_header).status, 431);

  // Headers within the limit pass.
  HttpCall fair_header = big_header;
  // 4000 bytes fits within the limit, so the request reaches the handler, which rejects the
  // address.
  fair_header.headers = {"X-Filler: " + std::string(4000, 'a'), "Content-Type: application/json"};
  fair_header.body = R"({"email":"bad"})";
  EXPECT_EQ(test::http(fair_header).status, 400);

  struct Case {
    const char* name;
    std::string path;
    std::size_t size;
    bool chunked;
    long status;
  };
  // 5000 bytes exceeds the 4096 JSON limit, and 70 KiB exceeds the 64 KiB upload limit. An
  // 8000-byte upload is over the JSON limit but under the upload limit, so it gets through to the
  // credential check (401): each route applies its own limit.
  const Case cases[] = {
      {"JSON with a length", "/auth/request", 5000, false, 413},
      {"JSON chunked", "/auth/verify", 5000, true, 413},
      {"upload with a length", "/v1/audio/transcriptions", 70 * 1024, false, 413},
      {"upload chunked", "/v1/audio/transcriptions", 70 * 1024, true, 413},
      {"upload within its larger limit", "/v1/audio/transcriptions", 8000, false, 401},
  };
  for (const auto& c : cases) {
    HttpCall call;
    call.url = url(c.path);
    call.body = std::string(c.size, 'x');
    // In the chunked cases no length is announced in advance, so the proxy must count the bytes as
    // they arrive.
    if (c.chunked) call.headers = {"Transfer-Encoding: chunked"};
    const auto a = test::http(call);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // A body far beyond the limit without a length is cut off rather than read for ever.
  const int fd = test::connect_to(port_);
  ASSERT_GE(fd, 0);
  test::send_all(fd,
                 "POST /auth/request HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // 0x1000 is 4096 bytes per chunk; 600 chunks would be about 2.4 MB against a 4096-byte limit.
  const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
  bool cut = false;
  // Stops as soon as a send fails, which happens once the proxy has closed its end.
  for (int i = 0; i < 600 && !cut; ++i) cut = !test::send_all(fd, chunk);
  const auto [got, closed] = test::read_until_closed(fd, 3s);
  // Either way the proxy refused to keep reading.
  EXPECT_TRUE(cut || closed);
  ::close(fd);
  expect_answering();
}

// Requests whose end a reverse proxy in front might read differently are refused with 400 and
// their connection closed, so that the request pipelined behind each is never served; requests
// framed one way only are served as before.
TEST_F(LimitsTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  start();
  const std::string body = R"({"email":"bad"})";
  const std::string length = std::to_string(body.size());
  // "f" is hex 15, the length of the body, so the chunked and length framings carry the same
  // bytes.
  const std::string chunked = "f\r\n" + body + "\r\n0\r\n\r\n";
  // A second request sent right behind the first. In refused cases it must never get an answer.
  const std::string pipelined = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    bool refused;
  };
  // The first five cases have a conflicting or malformed length or transfer encoding. The last
  // three have framing that is consistent, including a length repeated with the same value.
  const Case cases[] = {
      {"length and chunked", "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n",
       chunked, true},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n",
       chunked, true},
      {"two different lengths", "Content-Length: " + length + "\r\nContent-Length: 3\r\n", body,
       true},
      {"space before a colon", "Transfer-Encoding : chunked\r\n", chunked, true},
      {"tab before a colon", "Content-Length\t: " + length + "\r\n", body, true},
      {"the same length twice",
       "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n", body, false},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", chunked, false},
      {"length alone", "Content-Length: " + length + "\r\n", body, false},
  };
  for (const auto& c : cases) {
    const int fd = test::connect_to(port_);
    ASSERT_GE(fd, 0);
    test::send_all(fd,
                   "POST /auth/request HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                       c.headers + "\r\n" + c.body + pipelined);
    // Served requests keep the connection for the pipelined one, which the proxy answers too.
    const auto [got, closed] = test::read_until_closed(fd, c.refused ? 10s : 2s);
    ::close(fd);
    std::size_t answers = 0;
    // Counts status lines: one per answer the proxy wrote on this connection.
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos;
         at = got.find("HTTP/1.1 ", at + 1)) {
      ++answers;
    }
    if (c.refused) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << c.name << ": " << got;
      EXPECT_NE(got.find("ambiguous request framing"), std::string::npos) << c.name << ": " << got;
      EXPECT_TRUE(closed) << c.name;
      EXPECT_EQ(answers, 1u) << c.name << ": the pipelined request was served: " << got;
    } else {
      EXPECT_EQ(got.find("ambiguous request framing"), std::string::npos) << c.name << ": " << got;
      // A served request reaches the handler, which rejects the invalid address.
      EXPECT_NE(got.find("\"validation_error\""), std::string::npos) << c.name << ": " << got;
      EXPECT_EQ(answers, 2u) << c.name << ": " << got;
    }
  }
  expect_answering();
}

TEST_F(LimitsTest, SlowClientsAreClosed) {
  start();
  struct Case {
    const char* name;
    std::string sent;
  };
  // Four ways to stall: send nothing, stop in the request line, stop in the headers, or announce
  // 100 bytes and send one.
  const Case cases[] = {
      {"silent", ""},
      {"half a request line", "POST /auth/req"},
      {"headers without an end", "POST /auth/request HTTP/1.1\r\nHost: x\r\n"},
      {"body never sent", "POST /auth/request HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"},
  };
  for (const auto& c : cases) {
    const int fd = test::connect_to(port_);
    ASSERT_GE(fd, 0);
    test::send_all(fd, c.sent);
    const auto started = std::chrono::steady_clock::now();
    const auto [got, closed] = test::read_until_closed(fd, 5s);
    EXPECT_TRUE(closed) << c.name;
    // The read would wait 5 s, so closing within 4 s must come from the proxy's one-second
    // timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.name;
    ::close(fd);
  }
  // A client that trickles its headers, never silent for long, is closed all the same once its
  // request is late.
  const int fd = test::connect_to(port_);
  ASSERT_GE(fd, 0);
  // About 60 bytes sent one at a time with 200 ms gaps takes around 12 s. Each gap is shorter than
  // io_timeout, so only head_timeout can end it.
  const std::string trickle = "POST /auth/request HTTP/1.1\r\nX-Slow: " + std::string(20, 'a');
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : trickle) {
    if (!test::send_all(fd, std::string(1, c))) {
      closed = true;
      break;
    }
    // Each wait doubles as the delay between bytes and as the check for a close.
    if (test::read_until_closed(fd, 200ms).second) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ::close(fd);
  expect_answering();
}

TEST_F(LimitsTest, FiveHundredConnectionsAtOnce) {
  // A long I/O timeout keeps the stalled connections open for the whole test instead of letting
  // them time out.
  options_.limits.io_timeout = 10s;
  start();
  std::vector<int> fds;
  for (int i = 0; i < 500; ++i) {
    const int fd = test::connect_to(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // Half of them start a request and stall; all are held open together.
  for (std::size_t i = 0; i < fds.size(); i += 2) {
    // Every other connection sends a request head without the blank line that ends it.
    test::send_all(fds[i], "POST /auth/request HTTP/1.1\r\nHost: x\r\n");
  }
  std::this_thread::sleep_for(200ms);
  for (int fd : fds) ::close(fd);
  // Requests of many clients at once all get their answer.
  std::vector<std::thread> clients;
  // Atomic because 32 threads increment it at once.
  std::atomic<int> answered{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      if (post("/auth/request", R"({"email":"bad"})").status == 400) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 32);
  expect_answering();
}

// Connections that only wait for a request cannot fill the connection limit: a reserve is kept,
// and the oldest waiting one closes for a new client, who is answered at once.
TEST_F(LimitsTest, IdleConnectionsAtTheLimitMakeRoomForNewClients) {
  // Eight connection slots, with long timeouts so the held connections stay open unless the proxy
  // chooses to close them.
  options_.limits.max_connections = 8;
  options_.limits.io_timeout = 10s;
  options_.limits.head_timeout = 10s;
  start();
  std::vector<int> held;
  // Fills every slot with connections that send nothing.
  for (int i = 0; i < 8; ++i) held.push_back(test::connect_to(port_));
  // Gives the proxy time to accept all eight before the extra client arrives.
  std::this_thread::sleep_for(100ms);
  const int extra = test::connect_to(port_);
  ASSERT_GE(extra, 0);
  // Content-Length 15 matches the body exactly, and Connection: close makes the read end when the
  // proxy closes.
  test::send_all(extra,
                 "POST /auth/request HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n"
                 "Connection: close\r\n\r\n{\"email\":\"bad\"}");
  const auto [answer, closed] = test::read_until_closed(extra, 3s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  // The oldest held connections were closed to make room.
  EXPECT_TRUE(test::read_until_closed(held.front(), 1s).second);
  ::close(extra);
  for (int fd : held) ::close(fd);
  expect_answering();
}

// Request bodies held at once across all clients stay under a global budget: an upload that
// does not fit while another is still arriving is turned away (503, not a status the desktop
// reads as an account error), and once the others are done a new one is accepted.
TEST_F(ServerTest, BodiesBeyondTheGlobalBudgetAreTurnedAwayUntilOthersFinish) {
  // A 1 MiB budget: one 700 KiB upload fits, but two do not fit at the same time.
  options_.limits.max_buffered_bytes = 1024 * 1024;
  upstream_.reply("/v1/audio/transcriptions", FakeReply{200, "heard\n", "text/plain"});
  start();
  const std::string id = register_account("budget@example.com", kPassword);
  ASSERT_FALSE(id.empty());
  const std::string boundary = "budget-boundary";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                           std::string(700 * 1024, 'a') + "\r\n--" + boundary + "--\r\n";
  // Built by hand because these uploads go over raw sockets, not through test::http.
  const std::string credentials = base64_encode(id + ":" + kPassword);

  // An upload's request line and headers, and its body split into all but the end and the end.
  struct Upload {
    std::string head;
    std::string most;
    std::string rest;
  };
  // Builds one upload whose final piece is held back, so its body stays buffered until the test
  // sends that piece.
  const auto upload = [&](bool chunked) {
    Upload u;
    u.head =
        "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Authorization: Basic " +
        credentials + "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    if (chunked) {
      char size[32];
      // Chunk sizes are written in hex. The whole form goes as one chunk, with the terminating
      // zero chunk kept as the rest.
      std::snprintf(size, sizeof size, "%zx", form.size());
      u.head += "Transfer-Encoding: chunked\r\n\r\n";
      u.most = std::string(size) + "\r\n" + form + "\r\n";
      u.rest = "0\r\n\r\n";
    } else {
      u.head += "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n";
      // With a length, everything but the last byte is sent, so the request is still incomplete.
      u.most = form.substr(0, form.size() - 1);
      u.rest = form.substr(form.size() - 1);
    }
    return u;
  };
  // The second is refused whether its size is announced (at once) or found out as it arrives.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    const Upload first = upload(chunked);
    const int held = test::connect_to(port_);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(test::send_all(held, first.head + first.most));
    // Gives the proxy time to read the first upload and count it against the budget.
    std::this_thread::sleep_for(300ms);  // the proxy has read it

    const Upload second = upload(chunked);
    const int other = test::connect_to(port_);
    ASSERT_GE(other, 0);
    // With a length, the announced size alone is enough to refuse the second upload before any
    // body is sent.
    test::send_all(other, second.head);
    // When chunked, the size is only known as the body arrives, so the whole body is sent.
    if (chunked) test::send_all(other, second.most + second.rest);
    const auto [refused, refused_closed] = test::read_until_closed(other, 3s);
    ::close(other);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused.substr(0, 200);
    EXPECT_NE(
        refused.find(R"({"error":"service_unavailable","message":"busy, try again shortly"})"),
        std::string::npos)
        << refused;

    // Completes the first upload, which is then forwarded and answered normally.
    ASSERT_TRUE(test::send_all(held, first.rest));
    const auto [done, done_closed] = test::read_until_closed(held, 5s);
    ::close(held);
    EXPECT_TRUE(done.starts_with("HTTP/1.1 200")) << done.substr(0, 200);
    EXPECT_TRUE(done.ends_with("heard\n")) << done;
  }

  // Both are over and their bytes are back: two uploads of that size in turn both fit.
  HttpCall call;
  call.url = url("/v1/audio/transcriptions");
  call.body = form;
  call.headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
  call.user = id;
  call.password = kPassword;
  // Sent one after the other, each upload fits by itself because the earlier ones released their
  // bytes.
  for (int i = 0; i < 2; ++i) {
    const auto a = test::http(call);
    EXPECT_EQ(a.status, 200) << a.body;
  }
  // Four uploads were forwarded: the two held first uploads and these two. The refused second
  // uploads were never sent upstream.
  EXPECT_EQ(upstream_.request_count(), 4u);
}

// --- the program --------------------------------------------------------------------------------

TEST(ProgramTest, HelpListsEverySetting) {
  const Child c = spawn_proxy({"--help"});
  std::string out;
  // Reads until the child closes its output, so the whole help text is collected.
  while (true) {
    char buf[4096];
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(c.out);
  EXPECT_EQ(wait_exit(c.pid, 5s), 0);
  // Every name from setting_infos() must appear in the help text.
  for (const auto& info : setting_infos()) {
    EXPECT_NE(out.find(std::string(info.name)), std::string::npos) << info.name;
  }
  EXPECT_NE(out.find("--control-fd"), std::string::npos);
}

TEST(ProgramTest, ControlSocketStopsTheProxyWhenItsPeerCloses) {
  test::TempDir dir;
  int pair[2];
  // Close-on-exec keeps both ends out of the proxy child except for the end passed in
  // with_control.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  test::SpawnOptions with_control;
  with_control.control = pair[1];
  const Child c = spawn_proxy({"--port", "0", "--database", (dir.path() / "p.sqlite").string(),
                               "--mailer", "console", "--control-fd", "3"},
                              with_control);
  ::close(pair[1]);
  const std::string ready = read_line(c.out, 10s);
  const std::string on_control = read_line(pair[0], 10s);
  ASSERT_TRUE(ready.starts_with("pebblet-proxy ready on http://127.0.0.1:")) << ready;
  // The ready line is written both to standard output and to the control socket.
  EXPECT_EQ(on_control, ready);

  // The port is the number after the last colon in the ready line, because --port 0 lets the proxy
  // choose one.
  const int port = std::stoi(ready.substr(ready.rfind(':') + 1));
  HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(port) + "/auth/request";
  call.body = R"({"email":"someone@example.com"})";
  EXPECT_EQ(test::http(call).status, 200);
  // The console mailer prints the code line on the proxy's standard output.
  EXPECT_EQ(read_line(c.out, 5s).rfind("code for someone@example.com: ", 0), 0u);
  // A connection still open when the proxy stops is closed by the proxy first, which leaves the
  // port in TIME_WAIT for a minute.
  const int held = test::connect_to(port);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(test::send_all(held, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));

  ::close(pair[0]);
  // Closing the control peer stops the proxy with exit status 0.
  EXPECT_EQ(wait_exit(c.pid, 5s), 0);
  ::close(c.out);
  ::close(held);

  // Started again on the same port at once, as when the desktop restarts: it listens.
  const Child again = spawn_proxy({"--port", std::to_string(port), "--database",
                                   (dir.path() / "p.sqlite").string(), "--mailer", "console"});
  const std::string ready_again = read_line(again.out, 10s);
  EXPECT_TRUE(ready_again.starts_with("pebblet-proxy ready on")) << ready_again;
  ::kill(again.pid, SIGTERM);
  // SIGTERM also ends the proxy with exit status 0.
  EXPECT_EQ(wait_exit(again.pid, 10s), 0);
  ::close(again.out);
}

TEST(ProgramTest, BadSettingsAreUsageOrStartErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  // Exit status 2 for malformed arguments, 1 for settings that parse but fail when the proxy
  // starts.
  const Case cases[] = {
      {{"--port", "70000"}, 2},
      {{"--mailer", "pigeon"}, 2},
      {{"--control-fd", "999"}, 2},
      {{"--frobnicate", "1"}, 2},
      {{"--settings", "/nonexistent/settings.env"}, 1},
      {{"--port", "0", "--listen", "not-an-address", "--database", "/tmp/unused-x.sqlite"}, 1},
  };
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  for (const auto& c : cases) {
    auto args = c.args;
    for (auto& a : args) {
      // Swaps the listed database path for one inside the temporary directory before spawning.
      if (a == "/tmp/unused-x.sqlite") a = (dir.path() / "x.sqlite").string();
    }
    const Child child = spawn_proxy(args);
    EXPECT_EQ(wait_exit(child.pid, 5s), c.exit) << c.args[0];
    ::close(child.out);
  }
}

}  // namespace
}  // namespace pebblet::proxy
