#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "build_settings.hpp"
#include "fake_server.hpp"
#include "net/http.hpp"

namespace pebblet {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;

class HttpClientTest : public ::testing::Test {
 protected:
  // Sends `request` to `path` on the fake server and returns what the server received.
  RecordedRequest round_trip(HttpRequest request, const std::string& path = "/echo") {
    server.reply(path, {200, "{}"});
    request.url = server.base_url() + path + request.url;
    auto response = client.post(request);
    EXPECT_TRUE(response.has_value()) << response.error().display();
    const auto received = server.requests();
    EXPECT_EQ(received.size(), 1u);
    return received.empty() ? RecordedRequest{} : received.back();
  }

  // Declared first so that it is destroyed last: the client's pooled connections close before
  // the server stops.
  FakeServer server;
  HttpClient client;
};

// The boundary from a multipart content type ("multipart/form-data; boundary=XYZ").
std::string boundary_of(const std::string& content_type) {
  const std::string key = "boundary=";
  const auto at = content_type.find(key);
  return at == std::string::npos ? "" : content_type.substr(at + key.size());
}

TEST_F(HttpClientTest, JsonBodyArrivesByteForByteWithItsType) {
  const std::string bodies[] = {
      R"({"model":"m","messages":[{"role":"user","content":"こんにちは"}],"temperature":0.7})",
      "{}",
      // Past libcurl's threshold for "Expect: 100-continue", which must still not be sent.
      "\"" + std::string(2 * 1024 * 1024, 'x') + "\"",
  };
  for (const auto& body : bodies) {
    server.clear_requests();
    const auto r = round_trip({.body = JsonBody{body}});
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/echo");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(r.header("expect"), std::nullopt);
    EXPECT_EQ(r.header("user-agent"), std::string("pebblet/") + build::kVersion);
  }
}

TEST_F(HttpClientTest, NoBodyIsAnEmptyPostWithoutContentType) {
  const auto r = round_trip({.body = NoBody{}});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_EQ(r.header("content-type"), std::nullopt);
  EXPECT_EQ(r.header("authorization"), std::nullopt);
}

TEST_F(HttpClientTest, MultipartFieldsArriveInOrderWithNamesFileNamesAndTypes) {
  static constexpr char kAudio[] = "RIFF\0\x01\xff\xfe\r\n--not-a-boundary\r\n";
  const std::string audio(kAudio, sizeof kAudio - 1);
  MultipartBody form{{
      {.name = "model", .data = "whisper-1"},
      {.name = "file", .data = audio, .file_name = "speech.webm", .content_type = "audio/webm"},
      {.name = "language", .data = "ja"},
      {.name = "note", .data = "日本語", .content_type = "text/plain; charset=utf-8"},
  }};
  const auto r = round_trip({.body = form});

  const auto content_type = r.header("content-type").value_or("");
  ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
  const std::string b = "--" + boundary_of(content_type);
  const std::string expected = b +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                               "whisper-1\r\n" +
                               b +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"file\"; "
                               "filename=\"speech.webm\"\r\n"
                               "Content-Type: audio/webm\r\n\r\n" +
                               audio + "\r\n" + b +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"language\"\r\n\r\n"
                               "ja\r\n" +
                               b +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"note\"\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                               "日本語\r\n" +
                               b + "--\r\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
  EXPECT_EQ(r.header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, QueryIsPercentEncodedAndKeptInOrder) {
  struct Case {
    std::string url_suffix;  // after the path
    std::vector<std::pair<std::string, std::string>> query;
    std::string target;
  };
  const Case cases[] = {
      {"", {}, "/echo"},
      {"",
       {{"text", "こんにちは 世界"}, {"speaker", "1"}},
       "/echo?text=%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF%20%E4%B8%96%E7%95%8C&speaker=1"},
      {"", {{"a&b=c", "d=e&f"}, {"plus+", "~._-"}}, "/echo?a%26b%3Dc=d%3De%26f&plus%2B=~._-"},
      {"", {{"b", "2"}, {"a", "1"}, {"b", "3"}, {"empty", ""}}, "/echo?b=2&a=1&b=3&empty="},
      {"?x=1", {{"y", "2"}}, "/echo?x=1&y=2"},
      {"?", {{"y", "2"}}, "/echo?y=2"},
      {"?x=1&", {{"y", "2"}}, "/echo?x=1&y=2"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    const auto r = round_trip({.url = c.url_suffix, .query = c.query, .body = NoBody{}});
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, "/echo");
  }
}

TEST_F(HttpClientTest, AuthorizationHeaderFollowsTheAuthKind) {
  struct Case {
    HttpAuth auth;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {std::monostate{}, std::nullopt},
      // The password may hold a colon; only the user may not.
      {BasicAuth{"user-1", "p@ss:wörd"}, "Basic dXNlci0xOnBAc3M6d8O2cmQ="},
      {BearerAuth{"xai-Abc.123_~+/=\ttab inside"}, "Bearer xai-Abc.123_~+/=\ttab inside"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    const auto r = round_trip({.body = JsonBody{"{}"}, .auth = c.auth});
    EXPECT_EQ(r.header("authorization"), c.header);
    // Credentials never travel in the URL.
    EXPECT_EQ(r.target, "/echo");
  }
}

TEST_F(HttpClientTest, RequestsThatWouldGoOutCorruptedAreRefusedBeforeSending) {
  auto form_with = [](FormField field) { return MultipartBody{{std::move(field)}}; };
  const std::pair<HttpBody, HttpAuth> cases[] = {
      // A line break in the token would end the header and inject the rest as headers.
      {JsonBody{"{}"}, BearerAuth{"s3cr3t\nX-Injected: 1"}},
      {JsonBody{"{}"}, BearerAuth{"s3cr3t\r"}},
      {JsonBody{"{}"}, BearerAuth{std::string("s3cr\0t", 6)}},
      {JsonBody{"{}"}, BearerAuth{"s3cr3t\x01"}},
      {JsonBody{"{}"}, BearerAuth{"s3cr3t\x7f"}},
      // libcurl would cut these at the NUL, or the server split the user at its colon.
      {JsonBody{"{}"}, BasicAuth{std::string("us\0er", 5), "s3cr3t"}},
      {JsonBody{"{}"}, BasicAuth{"user", std::string("s3c\0r3t", 7)}},
      {JsonBody{"{}"}, BasicAuth{"us:er", "s3cr3t"}},
      {form_with({.name = std::string("fi\0le", 6), .data = "x"}), {}},
      {form_with({.name = "file", .data = "x", .file_name = std::string("a\0.webm", 7)}), {}},
      {form_with({.name = "file", .data = "x", .content_type = "audio/webm\r\nX-Injected: 1"}), {}},
  };
  server.reply("/echo", {200, "{}"});
  for (const auto& [body, auth] : cases) {
    const auto response = client.post({server.base_url() + "/echo", {}, body, auth});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), QuilloError::Kind::Http);
    EXPECT_TRUE(response.error().display().starts_with("http error: "));
    EXPECT_EQ(response.error().display().find("s3c"), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentFailWithHttpError) {
  struct Case {
    std::string url;
    std::string words;  // part of libcurl's message
  };
  const Case cases[] = {
      {testing::unreachable_base_url() + "/v1/chat/completions", "Couldn't connect"},
      {"", "URL"},
      {"http://[::1/", "URL"},
      {"http://exa mple.com/", "URL"},
      {"file:///etc/passwd", "Unsupported protocol"},
      {"ftp://127.0.0.1/", "Unsupported protocol"},
      {"https://proxy.pebblet.invalid/auth/validate", "Could not resolve host"},
  };
  for (const auto& c : cases) {
    const auto response =
        client.post({c.url, {}, JsonBody{"{}"}, BasicAuth{"account-7", "hunter2-secret"}});
    ASSERT_FALSE(response.has_value()) << c.url;
    const auto text = response.error().display();
    EXPECT_EQ(response.error().kind(), QuilloError::Kind::Http) << text;
    EXPECT_TRUE(text.starts_with("http error: ")) << text;
    EXPECT_NE(text.find(c.words), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("account-7"), std::string::npos) << text;
  }
}

TEST_F(HttpClientTest, EveryStatusIsAResponseWithTheBodyBytes) {
  const std::string binary("\x00\xff\xfe{\"a\":1}\r\n", 12);
  const int statuses[] = {200, 201, 204, 299, 300, 400, 401, 429, 500, 503};
  for (const int status : statuses) {
    // 204 carries no body by definition.
    const std::string body = status == 204 ? "" : binary;
    server.reply("/status", {status, body, "application/octet-stream"});
    const auto response = client.post({server.base_url() + "/status", {}, NoBody{}, {}});
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, body);
    EXPECT_EQ(response->success(), status >= 200 && status <= 299);
  }
  const auto missing = client.post({server.base_url() + "/nowhere", {}, NoBody{}, {}});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyToHttp) {
  server.reply("/old", {307, "", "", {{"Location", "/new"}}});
  server.reply("/new", {200, "moved"});
  server.reply("/to-file", {302, "", "", {{"Location", "file:///etc/passwd"}}});

  const auto moved =
      client.post({server.base_url() + "/old", {}, JsonBody{"{\"k\":1}"}, BasicAuth{"u", "p"}});
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "moved");
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  // 307 repeats the POST with its body and, on the same host, its credentials.
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[1].body, "{\"k\":1}");
  EXPECT_EQ(received[1].header("authorization"), "Basic dTpw");

  const auto to_file = client.post({server.base_url() + "/to-file", {}, NoBody{}, {}});
  ASSERT_FALSE(to_file.has_value());
  EXPECT_NE(to_file.error().display().find("Unsupported protocol"), std::string::npos)
      << to_file.error().display();
}

TEST(HttpResponse, RefusedKeepsTheStatusAndTheFirst1200Characters) {
  std::string long_body;
  for (int i = 0; i < 5000; ++i) long_body += (i % 2 == 0) ? "あ" : "😀";  // 3 and 4 bytes
  std::string first_1200;
  for (int i = 0; i < 1200; ++i) first_1200 += (i % 2 == 0) ? "あ" : "😀";

  EXPECT_EQ(refused({500, long_body}), QuilloError::http_status(500, first_1200));
  EXPECT_EQ(refused({401, "Unauthorized"}).display(), "http status 401: Unauthorized");
  EXPECT_EQ(refused({429, ""}).display(), "http status 429: ");
  // Malformed bytes count as one replacement character each.
  EXPECT_EQ(refused({502, "bad \xff gateway"}).display(),
            "http status 502: bad \xEF\xBF\xBD gateway");
}

TEST(HttpResponse, RefusedCutsALongBodyReceivedOverTheWire) {
  FakeServer server;
  HttpClient client;
  std::string long_body;
  for (int i = 0; i < 5000; ++i) long_body += "語";
  server.reply("/v1/chat/completions", {500, long_body, "text/plain; charset=utf-8"});
  const auto response = client.post({server.base_url() + "/v1/chat/completions", {}, NoBody{}, {}});
  ASSERT_TRUE(response.has_value());
  const auto error = refused(*response);
  EXPECT_EQ(error.status(), 500);
  EXPECT_EQ(error.text(), long_body.substr(0, 1200 * 3));
}

TEST(HttpResponse, TextReplacesMalformedUtf8) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"はい、なのだ。", "はい、なのだ。"},
      {"ok\xff", "ok\xEF\xBF\xBD"},
      {"\xE3\x81", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut in the middle of "あ"
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ((HttpResponse{200, c.body}.text()), c.text);
}

TEST(WithoutTrailingSlashes, RemovesEveryTrailingSlashOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://api.x.ai", "https://api.x.ai"},
      {"https://api.x.ai/", "https://api.x.ai"},
      {"https://api.x.ai///", "https://api.x.ai"},
      {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base"},
      {"http://h/a//b/", "http://h/a//b"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_trailing_slashes(c.in), c.out) << c.in;
}

TEST_F(HttpClientTest, ManyCallsFromSeveralThreadsAreAllAnswered) {
  server.on("/echo", [](const RecordedRequest& r) { return FakeReply{200, r.body}; });
  constexpr int kThreads = 12;
  constexpr int kCallsEach = 40;
  std::vector<int> answered(kThreads, 0);
  std::vector<std::string> first_failure(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string body =
            "{\"thread\":" + std::to_string(t) + ",\"call\":" + std::to_string(i) + "}";
        const auto response = client.post({server.base_url() + "/echo",
                                           {{"i", std::to_string(i)}},
                                           JsonBody{body},
                                           BearerAuth{"t"}});
        if (response && response->status == 200 && response->body == body) {
          ++answered[t];
        } else if (first_failure[t].empty()) {
          first_failure[t] = response ? std::to_string(response->status) + " " + response->body
                                      : response.error().display();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(answered[t], kCallsEach) << "thread " << t << ": " << first_failure[t];
  }
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads * kCallsEach));
}

}  // namespace
}  // namespace pebblet
