/*
 * Exercises HttpClient end to end against local test servers: what post() and send() put on the
 * wire, which requests and limits are refused before anything is sent, how statuses, transport
 * errors and timeouts come back, and how a refused answer is shortened and kept free of the
 * request's credentials. Blocking calls use post(); asynchronous ones use send() with start() or
 * sync_wait(), and they resume on the executor given to the client or, without one, on the
 * client's network thread. Answers, Received and call_later() gather results from other threads so
 * a test can wait on them with a bound. The streaming and cancellation tests drive a StreamServer
 * one step at a time, so each chunk, end, cancel and close happens at a known point.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "build_settings.hpp"
#include "core/thread_pool.hpp"
#include "fake_server.hpp"
#include "net/http.hpp"
#include "stream_server.hpp"
#include "stuck_server.hpp"

namespace pebblet {
namespace {

using namespace std::chrono_literals;
using testing::Arrivals;
using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::StreamExchange;
using testing::StreamServer;
using testing::StuckServer;
using testing::TricklingServer;
using testing::UnacceptedServer;

// Gives each test a fresh fake server and client. round_trip() is the shared path for checking how
// a single request looks when it reaches the server.
class HttpClientTest : public ::testing::Test {
 protected:
  // Sends `request` to `path` on the fake server and returns what the server received.
  RecordedRequest round_trip(HttpRequest request, const std::string& path = "/echo") {
    // The reply is registered before sending, so the path answers 200 with an empty JSON object.
    server.reply(path, {200, "{}"});
    // On entry request.url holds only a suffix that goes after the path. For example, "?x=1"
    // becomes base + "/echo?x=1", and an empty suffix gives the bare path.
    request.url = server.base_url() + path + request.url;
    auto response = client.post(request);
    // EXPECT rather than ASSERT, because ASSERT cannot return from a helper that yields a value.
    // The streamed error text is evaluated only when the check fails, so display() is never called
    // on a success.
    EXPECT_TRUE(response.has_value()) << response.error().display();
    // Looping callers clear the record before each call, so exactly one request should be here. An
    // empty record yields a default RecordedRequest, which makes the caller's checks fail instead
    // of reading past the end.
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
  // Returns everything after the first "boundary=" to the end of the string. For example,
  // "multipart/form-data; boundary=XYZ" gives "XYZ", and a type without the key gives "".
  const std::string key = "boundary=";
  const auto at = content_type.find(key);
  return at == std::string::npos ? "" : content_type.substr(at + key.size());
}

TEST_F(HttpClientTest, JsonBodyArrivesByteForByteWithItsType) {
  // The three bodies cover non-ASCII text inside JSON, the smallest object, and a 2 MiB string.
  const std::string bodies[] = {
      R"({"model":"m","messages":[{"role":"user","content":"こんにちは"}],"temperature":0.7})",
      "{}",
      // Past libcurl's threshold for "Expect: 100-continue", which must still not be sent.
      "\"" + std::string(2 * 1024 * 1024, 'x') + "\"",
  };
  for (const auto& body : bodies) {
    // Each iteration starts from an empty record so that round_trip's one-request check still
    // holds.
    server.clear_requests();
    const auto r = round_trip({.body = JsonBody{body}});
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/echo");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Content-Length counts bytes, not characters, so the multi-byte text must arrive with its
    // full byte count.
    EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(r.header("expect"), std::nullopt);
    // The User-Agent is "pebblet/" followed by the version from the build settings.
    EXPECT_EQ(r.header("user-agent"), std::string("pebblet/") + build::kVersion);
  }
}

TEST_F(HttpClientTest, NoBodyIsAnEmptyPostWithoutContentType) {
  // With no body the request is still a POST carrying Content-Length 0. It has no Content-Type,
  // and with no auth given it has no Authorization header.
  const auto r = round_trip({.body = NoBody{}});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_EQ(r.header("content-type"), std::nullopt);
  EXPECT_EQ(r.header("authorization"), std::nullopt);
}

TEST_F(HttpClientTest, MultipartFieldsArriveInOrderWithNamesFileNamesAndTypes) {
  static constexpr char kAudio[] = "RIFF\0\x01\xff\xfe\r\n--not-a-boundary\r\n";
  // sizeof counts the literal's terminating NUL, so subtracting one drops only that terminator.
  // The embedded NUL, the high bytes, the CRLF and the dash-led line all stay in the data;
  // building from the pointer alone would stop at the first embedded NUL.
  const std::string audio(kAudio, sizeof kAudio - 1);
  // Fields without file_name or content_type produce only a Content-Disposition line. The "file"
  // field adds a filename and its own Content-Type.
  MultipartBody form{{
      {.name = "model", .data = "whisper-1"},
      {.name = "file", .data = audio, .file_name = "speech.webm", .content_type = "audio/webm"},
      {.name = "language", .data = "ja"},
      {.name = "note", .data = "日本語", .content_type = "text/plain; charset=utf-8"},
  }};
  const auto r = round_trip({.body = form});

  const auto content_type = r.header("content-type").value_or("");
  ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
  // In the body each delimiter is two dashes followed by the boundary from the header. The closing
  // delimiter adds two more dashes.
  const std::string b = "--" + boundary_of(content_type);
  // Each part is delimiter, CRLF, headers, a blank line, the data and CRLF, in the order the
  // fields were given. The audio bytes must arrive unchanged even though they hold CRLF and a line
  // that begins with two dashes.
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
  // The length is announced up front and matches the whole encoded form, delimiters included.
  EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
  EXPECT_EQ(r.header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, QueryIsPercentEncodedAndKeptInOrder) {
  struct Case {
    std::string url_suffix;  // after the path
    std::vector<std::pair<std::string, std::string>> query;
    std::string target;
  };
  // The cases cover an empty query (target unchanged), reserved characters escaped in both names
  // and values while "~._-" stay as they are, duplicates and order kept as given, and queries
  // appended to a URL that already has one. A trailing "?" or "&" in the URL does not produce a
  // doubled separator.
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
    // The query is passed as ordered pairs, not a map, which is what lets duplicates and order
    // survive.
    const auto r = round_trip({.url = c.url_suffix, .query = c.query, .body = NoBody{}});
    EXPECT_EQ(r.target, c.target);
    // The query never leaks into the path: the path stays "/echo" in every case.
    EXPECT_EQ(r.path, "/echo");
  }
}

TEST_F(HttpClientTest, AuthorizationHeaderFollowsTheAuthKind) {
  struct Case {
    HttpAuth auth;
    std::optional<std::string> header;
  };
  // With std::monostate no Authorization header is sent. Basic sends an encoded user and password,
  // and Bearer sends the token as given, tab and spaces included.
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
  // Wraps a single field in a form, so each case can carry one bad field.
  auto form_with = [](FormField field) { return MultipartBody{{std::move(field)}}; };
  // Every case breaks exactly one rule: a control character, CR, LF or NUL in a header value or
  // form part, a NUL in a credential, or a colon in the Basic user.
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
  // The path is served so that any request slipping through would be answered and counted, which
  // gives the final zero count its meaning.
  server.reply("/echo", {200, "{}"});
  for (const auto& [body, auth] : cases) {
    // Positional order is url, query, body, auth.
    const auto response = client.post({server.base_url() + "/echo", {}, body, auth});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), QuilloError::Kind::Http);
    EXPECT_TRUE(response.error().display().starts_with("http error: "));
    // Every credential in these cases begins with "s3c", so this checks that no error text repeats
    // any part of one.
    EXPECT_EQ(response.error().display().find("s3c"), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, CallsWithoutTimeLimitsAreRefusedBeforeSending) {
  // Each case makes one limit invalid: the first or the second (the idle limit) at zero or below,
  // or the third negative. The last case leaves a size bound of zero. A third limit of zero is
  // used throughout this file, so only a negative value there is refused.
  const HttpLimits cases[] = {
      {0ms, 60s, 0ms},  {-1ms, 60s, 0ms},   {10s, 0s, 0ms},
      {10s, 60s, -1ms}, {10s, 60s, 0ms, 0},  // no room for any answer
  };
  server.reply("/echo", {200, "{}"});
  for (const auto& limits : cases) {
    const auto response =
        client.post({.url = server.base_url() + "/echo", .body = NoBody{}, .limits = limits});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().display().starts_with("http error: "))
        << response.error().display();
  }
  // Refusal happens before connecting, so the server saw nothing.
  EXPECT_EQ(server.request_count(), 0u);
}

// An answer announced (Content-Length) or received beyond the call's bound fails the call; one
// of exactly the bound passes, collected or handed to a receiver, refused or not.
TEST_F(HttpClientTest, AnswersBeyondTheSizeBoundFailTheCall) {
  struct Case {
    int status;
    std::size_t size;
    bool receiver;
    bool fits;
  };
  // With a bound of 1024 bytes, exactly 1024 passes and 1025 fails, whether the answer is
  // collected or streamed. Error statuses are collected, and they are bounded the same way.
  const Case cases[] = {
      {200, 1024, false, true}, {200, 1025, false, false}, {200, 1024, true, true},
      {200, 4096, true, false}, {500, 1024, false, true},  {500, 1025, false, false},
  };
  for (const auto& c : cases) {
    const std::string body(c.size, 'x');
    server.reply("/big", {c.status, body, "text/plain"});
    std::size_t handed_on = 0;
    HttpRequest request{
        .url = server.base_url() + "/big", .body = NoBody{}, .limits = {10s, 60s, 0ms, 1024}};
    if (c.receiver) {
      // Counts streamed bytes only. Returning true keeps the transfer going.
      request.on_body = [&handed_on](std::string_view, std::string_view chunk) {
        handed_on += chunk.size();
        return true;
      };
    }
    const auto response = client.post(request);
    const std::string label = std::to_string(c.status) + " of " + std::to_string(c.size);
    if (c.fits) {
      ASSERT_TRUE(response.has_value()) << label << ": " << response.error().display();
      // Whether the bytes were collected into body or handed to the receiver, together they add up
      // to the full size.
      EXPECT_EQ(response->body.size() + handed_on, c.size) << label;
    } else {
      ASSERT_FALSE(response.has_value()) << label;
      EXPECT_EQ(response.error().display(),
                "http error: the answer is larger than 1 KiB, more than this call can need")
          << label;
      // For the 4096-byte streamed case this zero shows the answer was refused from its
      // Content-Length before any chunk reached the receiver.
      EXPECT_EQ(handed_on, 0u) << label << ": announced too large, nothing is handed on";
    }
  }
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentFailWithHttpError) {
  struct Case {
    std::string url;
    std::string words;  // part of libcurl's message
  };
  // The cases cover an unreachable server, malformed URLs, schemes other than HTTP and an
  // unresolvable host. Each must come back as an Http error carrying libcurl's wording.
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
    // Only a fragment of libcurl's message is checked, because the full text varies by case.
    EXPECT_NE(text.find(c.words), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("account-7"), std::string::npos) << text;
  }
}

TEST_F(HttpClientTest, EveryStatusIsAResponseWithTheBodyBytes) {
  // The length of 12 is given explicitly because the leading NUL would otherwise end the string at
  // once.
  const std::string binary("\x00\xff\xfe{\"a\":1}\r\n", 12);
  const int statuses[] = {200, 201, 204, 299, 300, 400, 401, 429, 500, 503};
  for (const int status : statuses) {
    // 204 carries no body by definition.
    const std::string body = status == 204 ? "" : binary;
    // Re-registering the path replaces its reply, so each iteration sees its own status.
    server.reply("/status", {status, body, "application/octet-stream"});
    const auto response = client.post({server.base_url() + "/status", {}, NoBody{}, {}});
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, body);
    // Every status, 4xx and 5xx included, is a value rather than an error. success() is true only
    // for 200 through 299.
    EXPECT_EQ(response->success(), status >= 200 && status <= 299);
  }
  // An unregistered path gets the fake server's 404 with an empty body, and that too is a
  // response.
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
  // One request for /old and one for /new: the redirect was followed exactly once.
  ASSERT_EQ(received.size(), 2u);
  // 307 repeats the POST with its body and, on the same host, its credentials.
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[1].body, "{\"k\":1}");
  EXPECT_EQ(received[1].header("authorization"), "Basic dTpw");

  // The Location points at a file URL. Following it must fail with libcurl's unsupported-protocol
  // error, and the result is never a response.
  const auto to_file = client.post({server.base_url() + "/to-file", {}, NoBody{}, {}});
  ASSERT_FALSE(to_file.has_value());
  EXPECT_NE(to_file.error().display().find("Unsupported protocol"), std::string::npos)
      << to_file.error().display();
}

TEST(HttpResponse, RefusedKeepsTheStatusAndTheFirst1200Characters) {
  std::string long_body;
  // The 5000 characters alternate a 3-byte one and a 4-byte one, so a cut by bytes would split a
  // character.
  for (int i = 0; i < 5000; ++i) long_body += (i % 2 == 0) ? "あ" : "😀";  // 3 and 4 bytes
  std::string first_1200;
  // 1200 characters are 600 of each kind, 4200 bytes in all: the cut counts characters, not bytes.
  for (int i = 0; i < 1200; ++i) first_1200 += (i % 2 == 0) ? "あ" : "😀";

  // refused() builds an http_status error from the status and at most 1200 characters of the body.
  EXPECT_EQ(refused({500, long_body}), QuilloError::http_status(500, first_1200));
  // The display format is "http status N: " followed by the text, even when the text is empty.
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
  // 5000 characters of 3 bytes each, 15000 bytes over the wire.
  for (int i = 0; i < 5000; ++i) long_body += "語";
  server.reply("/v1/chat/completions", {500, long_body, "text/plain; charset=utf-8"});
  const auto response = client.post({server.base_url() + "/v1/chat/completions", {}, NoBody{}, {}});
  ASSERT_TRUE(response.has_value());
  const auto error = refused(*response);
  EXPECT_EQ(error.status(), 500);
  // 1200 characters of 3 bytes each is 3600 bytes, so the text ends on a character boundary.
  EXPECT_EQ(error.text(), long_body.substr(0, 1200 * 3));
}

TEST(HttpResponse, RefusedAnswersRepeatingTheRequestsSecretsAreWithheld) {
  FakeServer server;
  HttpClient client;
  // A server that echoes the request, as some proxies do in their error answers.
  server.on("/echo", [](const RecordedRequest& r) {
    // Puts the request's Authorization header and body back into a 401 answer. When there was no
    // header the line is left empty.
    return FakeReply{401,
                     "Authorization: " + r.header("authorization").value_or("") + "\n" + r.body,
                     "text/plain"};
  });
  const std::string password = "pa\"ss\\wörd-hunter2";  // escaped in a JSON body
  const std::string verify_body =
      R"({"code":"1234","email":"a@b.c","password":"pa\"ss\\wörd-hunter2"})";
  // Each answer repeats a secret of its request: its body is withheld from the error whole,
  // whatever part of it would have been shown.
  const std::string withheld = "(the answer repeated the request's credentials and is not shown)";
  struct Case {
    HttpAuth auth;
    std::string body;
    std::vector<std::string> secrets;
  };
  // In the last case there is no auth header to match. The body holds the password in its escaped
  // JSON form while secrets lists it raw, so the client must also look for the escaped form.
  const Case cases[] = {
      {BasicAuth{"account-7", "hunter2-secret"}, "", {}},
      // The Basic password also when the body repeats it on its own.
      {BasicAuth{"account-7", "hunter2-secret"}, R"({"echo":"hunter2-secret"})", {}},
      {BearerAuth{"xai-Abc.123\t/+="}, "{}", {}},
      // A password sent in the body, named as a secret of the request, in its JSON-escaped form.
      {std::monostate{}, verify_body, {password}},
  };
  for (const auto& c : cases) {
    const auto response = client.post({.url = server.base_url() + "/echo",
                                       .body = JsonBody{c.body},
                                       .auth = c.auth,
                                       .secrets = c.secrets});
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(refused(*response).display(), "http status 401: Unauthorized " + withheld);
    // Only the error leaves the answer out: the caller still reads the answer as it came.
    EXPECT_NE(response->body.find("Authorization: "), std::string::npos);
  }

  // A token past the part an error would show withholds the answer as well.
  const std::string token = "tok-" + std::string(40, 'Z');
  // The first 1200 characters end five characters into the token ("tok-" and one Z). Only a prefix
  // would have been shown, yet the whole answer is still withheld.
  server.reply("/long", {500, std::string(1195, 'x') + token + "tail", "text/plain"});
  const auto response = client.post(
      {.url = server.base_url() + "/long", .body = NoBody{}, .auth = BearerAuth{token}});
  ASSERT_TRUE(response.has_value());
  const std::string shown = refused(*response).display();
  EXPECT_EQ(shown.find("tok-"), std::string::npos) << shown;
  EXPECT_NE(shown.find(withheld), std::string::npos) << shown;
}

TEST(HttpResponse, TextReplacesMalformedUtf8) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Each malformed byte becomes one replacement character: the two-byte fragment of a three-byte
  // character gives two. Valid text and an embedded NUL pass through unchanged.
  const Case cases[] = {
      {"", ""},
      {"はい、なのだ。", "はい、なのだ。"},
      {"ok\xff", "ok\xEF\xBF\xBD"},
      {"\xE3\x81", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut in the middle of "あ"
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // The extra parentheses keep the comma in the braced initializer from splitting the macro's
  // arguments.
  for (const auto& c : cases) EXPECT_EQ((HttpResponse{200, c.body}.text()), c.text);
}

TEST(WithoutTrailingSlashes, RemovesEveryTrailingSlashOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Every trailing slash is removed, interior double slashes stay, and a lone "/" becomes empty.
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
  // 12 threads each make 40 calls, 480 in all, on one shared client.
  constexpr int kThreads = 12;
  constexpr int kCallsEach = 40;
  std::vector<int> answered(kThreads, 0);
  std::vector<std::string> first_failure(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes. Each thread writes only its own
    // slots of answered and first_failure, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string body =
            "{\"thread\":" + std::to_string(t) + ",\"call\":" + std::to_string(i) + "}";
        // The echo handler returns the body, which is unique to thread and call. An answer
        // delivered to the wrong caller therefore shows up as a mismatch.
        const auto response = client.post({server.base_url() + "/echo",
                                           {{"i", std::to_string(i)}},
                                           JsonBody{body},
                                           BearerAuth{"t"}});
        if (response && response->status == 200 && response->body == body) {
          ++answered[t];
        } else if (first_failure[t].empty()) {
          // Only the first failure of each thread is kept, so the report stays short.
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
  // Each call reached the server exactly once: nothing was lost or sent twice.
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads * kCallsEach));
}

// Limits short enough for a test to see them run out.
constexpr HttpLimits kShortLimits{5s, 1s, 0ms};

// Counts the answers of calls started with start() and lets the test wait for them.
class Answers {
 public:
  // The returned callback captures this, so the Answers object must outlive every call it is
  // handed to. Each answer is appended under the mutex, and all waiters are woken.
  std::function<void(Result<HttpResponse>)> collector() {
    return [this](Result<HttpResponse> answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      arrived_.notify_all();
    };
  }
  // The first `count` answers, waiting for them as long as `patience`.
  std::vector<Result<HttpResponse>> wait_for(std::size_t count,
                                             std::chrono::seconds patience = 60s) {
    std::unique_lock lock(mutex_);
    // Also returns on timeout with whatever has arrived, so callers compare the size with count. A
    // count of zero returns a snapshot at once.
    arrived_.wait_for(lock, patience, [&] { return answers_.size() >= count; });
    // Returns a copy of every answer received so far, which may be more than count.
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Result<HttpResponse>> answers_;
};

TEST(HttpLimits, StalledCallsFailWithLibcurlsTimeoutText) {
  StuckServer stuck;
  // With 2 s between bytes the connection goes quiet for longer than the 1 s idle limit.
  TricklingServer trickling(2000ms);  // a body byte every 2 s, slower than the 1 s idle limit
  UnacceptedServer unaccepted;
  struct Case {
    std::string url;
    HttpLimits limits;
    std::string detail;  // libcurl's, after "Timeout was reached: "
  };
  // The first two cases stall past the idle limit. The third is ended by its third limit of 1 s
  // although its idle limit is 30 s. The fourth never gets a connection accepted and runs out of
  // its 500 ms first limit.
  const Case cases[] = {
      {stuck.base_url(), kShortLimits, "Operation too slow"},
      {trickling.base_url(), kShortLimits, "Operation too slow"},
      {stuck.base_url(), {5s, 30s, 1000ms}, "Operation timed out after"},
      {unaccepted.base_url(), {500ms, 30s, 0ms}, "Failed to connect"},
  };
  // One Answers per case, built in place, since Answers holds a mutex and cannot be moved.
  std::vector<Answers> answers(std::size(cases));
  // Should a limit not work, the call is ended with the client, after the wait below.
  HttpClient client;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    HttpRequest request{.url = cases[i].url + "/v1/chat/completions",
                        .body = JsonBody{"{}"},
                        .auth = BasicAuth{"account-7", "hunter2-secret"},
                        .limits = cases[i].limits};
    // All the calls start together, so the test waits about as long as the slowest case, not the
    // sum of all cases.
    start(client.send(std::move(request)), answers[i].collector());  // all at once
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto answer = answers[i].wait_for(1, 30s);
    ASSERT_EQ(answer.size(), 1u) << cases[i].url << " still waiting after 30 s";
    // The status is streamed only when the check fails, which is when the answer holds a value.
    ASSERT_FALSE(answer[0].has_value()) << cases[i].url << " answered " << answer[0]->status;
    const auto text = answer[0].error().display();
    EXPECT_EQ(answer[0].error().kind(), QuilloError::Kind::Http);
    EXPECT_TRUE(text.starts_with("http error: Timeout was reached: " + cases[i].detail)) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST(HttpLimits, BytesThatKeepComingOutlastTheIdleLimit) {
  // 20 bytes, one every 100 ms: about 2 s in all, twice the idle limit, never idle for long.
  TricklingServer trickling(100ms);
  HttpClient client;
  // The third limit is zero and the call outlasts the idle limit as a whole, yet it succeeds: only
  // gaps between bytes count against the idle limit.
  const auto response =
      client.post({.url = trickling.base_url() + "/", .body = NoBody{}, .limits = kShortLimits});
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "a trickled answer...");
}

TEST(HttpLimits, StuckCallsHoldNoThreadAndDelayNoOtherCall) {
  FakeServer healthy;
  healthy.reply("/v1/chat/completions", {200, R"({"ok":true})"});
  StuckServer stuck;
  // Four workers, as the host has for its asynchronous commands.
  ThreadPool workers(4);
  Answers stuck_answers;
  constexpr HttpLimits kStuckLimits{5s, 30s, 0ms};
  constexpr int kStuck = 10;
  {
    // Continuations are handed to the pool, so the network thread never runs caller code.
    HttpClient client(
        [&workers](std::function<void()> resume) { workers.submit(std::move(resume)); });
    for (int i = 0; i < kStuck; ++i) {
      start(client.send({.url = stuck.base_url() + "/v1/chat/completions",
                         .body = JsonBody{"{}"},
                         .limits = kStuckLimits}),
            stuck_answers.collector());
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 10 ms, for up to 10 s, until the stuck server has accepted all ten connections.
    while (stuck.connections() < kStuck && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(stuck.connections(), static_cast<std::size_t>(kStuck));

    // With every stuck call in flight, a healthy one answers at once (well within a third of the
    // stuck calls' idle limit), and the workers are free for other work.
    const auto started = std::chrono::steady_clock::now();
    Answers healthy_answer;
    start(client.send({.url = healthy.base_url() + "/v1/chat/completions", .body = JsonBody{"{}"}}),
          healthy_answer.collector());
    const auto answered = healthy_answer.wait_for(1, 10s);
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_TRUE(answered[0].has_value()) << answered[0].error().display();
    EXPECT_EQ(answered[0]->body, R"({"ok":true})");
    // A third of the 30 s idle limit is 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kStuckLimits.idle / 3);
    // wait_for(0) returns at once, so this is a snapshot showing no stuck call has ended yet.
    EXPECT_EQ(stuck_answers.wait_for(0).size(), 0u);  // still stuck

    // Shutting down ends the stuck calls, each continuing on a worker with an error, and refuses
    // later calls at once.
    client.shutdown();
    // Each stuck call ends through the pool, with the shutdown error.
    const auto ended = stuck_answers.wait_for(kStuck, 10s);
    ASSERT_EQ(ended.size(), static_cast<std::size_t>(kStuck));
    for (const auto& answer : ended) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().display(), "http error: cancelled: the HTTP client was shut down");
    }
    // After shutdown even a blocking post() fails immediately, without contacting the healthy
    // server.
    const auto later =
        client.post({.url = healthy.base_url() + "/v1/chat/completions", .body = NoBody{}});
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().display(), "http error: cancelled: the HTTP client was shut down");
  }
}

TEST(HttpLimits, DestroyingTheClientEndsTheCallsInFlight) {
  StuckServer stuck;
  // The pool and Answers are declared outside the client's block, so they outlive it and can still
  // deliver the ending answers.
  ThreadPool workers(2);
  Answers answers;
  {
    HttpClient client(
        [&workers](std::function<void()> resume) { workers.submit(std::move(resume)); });
    for (int i = 0; i < 3; ++i) {
      start(client.send({.url = stuck.base_url() + "/", .body = JsonBody{"{}"}}),
            answers.collector());
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stuck.connections() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // The client is already gone here. Its destructor ended the three calls, and their answers
  // arrived through the pool.
  const auto ended = answers.wait_for(3, 10s);
  ASSERT_EQ(ended.size(), 3u);
  for (const auto& answer : ended) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().display(), "http error: cancelled: the HTTP client was shut down");
  }
}

// Set only while a pool task runs resume(). It tells the coroutine whether it went on inside the
// client's executor.
thread_local bool on_test_executor = false;

TEST(HttpClientSend, ContinuesThroughTheGivenExecutor) {
  FakeServer server;
  server.on("/echo", [](const RecordedRequest& r) { return FakeReply{200, r.body}; });
  ThreadPool pool(2);
  std::atomic<int> handed_over{0};
  // Counts each handoff and runs resume() on a pool thread with the flag raised around it.
  HttpClient client([&](std::function<void()> resume) {
    ++handed_over;
    pool.submit([resume = std::move(resume)] {
      on_test_executor = true;
      resume();
      on_test_executor = false;
    });
  });
  // Where the coroutine went on after the call, and what it got.
  auto call = [](const HttpClient& http,
                 HttpRequest request) -> Task<std::pair<bool, std::string>> {
    auto answer = co_await http.send(std::move(request));
    // The flag is read after the co_await, on whatever thread resumed the coroutine.
    co_return std::pair{on_test_executor, answer ? answer->body : answer.error().display()};
  };
  const auto [continued_there, body] =
      sync_wait(call(client, {.url = server.base_url() + "/echo", .body = JsonBody{"\"hi\""}}));
  EXPECT_TRUE(continued_there);
  EXPECT_EQ(body, "\"hi\"");
  // One call that was sent means exactly one handoff to the executor.
  EXPECT_EQ(handed_over.load(), 1);

  // A request refused before sending never leaves the caller's thread.
  const auto [continued_there_too, error] = sync_wait(call(
      client, {.url = server.base_url() + "/echo", .body = NoBody{}, .auth = BearerAuth{"bad\n"}}));
  EXPECT_FALSE(continued_there_too);
  EXPECT_TRUE(error.starts_with("http error: ")) << error;
  EXPECT_EQ(handed_over.load(), 1);
  // Only the first call reached the server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClientSend, WithoutAnExecutorPostOnTheNetworkThreadFailsInsteadOfHanging) {
  FakeServer server;
  server.reply("/echo", {200, "{}"});
  HttpClient client;  // continues on the network thread
  const std::string url = server.base_url() + "/echo";
  auto nested = [](const HttpClient& http, std::string to) -> Task<Result<HttpResponse>> {
    HttpRequest request{.url = to, .body = NoBody{}};
    // Without an executor this resumes on the network thread.
    auto first = co_await http.send(request);
    if (!first) co_return first;
    // A blocking post() here would wait on the thread that has to carry it out, so the client
    // returns an error instead.
    co_return http.post(request);
  };
  const auto answer = sync_wait(nested(client, url));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().display().starts_with("http error: post() cannot wait"))
      << answer.error().display();
}

TEST(HttpClientSend, ManySendsFromSeveralThreadsAreAllAnswered) {
  FakeServer server;
  server.on("/echo", [](const RecordedRequest& r) { return FakeReply{200, r.body}; });
  ThreadPool workers(4);
  Answers answers;
  // All in flight at once, each on a connection of its own: fewer than the fake server's workers.
  constexpr int kThreads = 6;
  constexpr int kSendsEach = 10;
  {
    HttpClient client(
        [&workers](std::function<void()> resume) { workers.submit(std::move(resume)); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSendsEach; ++i) {
          // t * 1000 + i is distinct for every send (for example thread 2, send 7 gives "2007"),
          // so a crossed answer is caught.
          const std::string body = std::to_string(t * 1000 + i);
          start(client.send({.url = server.base_url() + "/echo", .body = JsonBody{body}}),
                [body, collect = answers.collector()](Result<HttpResponse> answer) {
                  if (answer && answer->body != body) {
                    // A mismatched body is turned into an error, so the check below reports it
                    // with its text.
                    answer = fail(QuilloError::message("wrong body: " + answer->body));
                  }
                  collect(std::move(answer));
                });
        }
      });
    }
    // Joining only means every call has started. The answers are awaited below, with the default
    // 60 s patience.
    for (auto& thread : threads) thread.join();
    const auto all = answers.wait_for(kThreads * kSendsEach);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kSendsEach));
    for (const auto& answer : all) {
      ASSERT_TRUE(answer.has_value()) << answer.error().display();
      EXPECT_EQ(answer->status, 200);
    }
  }
  // Counted after the client is destroyed: every send reached the server exactly once.
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads * kSendsEach));
}

// A body receiver that records what it gets, for a test to wait on.
struct Received {
  // Chunks and content types are recorded in the order they arrive, one entry per receiver call.
  Arrivals<std::string> chunks;
  Arrivals<std::string> content_types;

  HttpBodyReceiver receiver() {
    // Captures this, so the Received object must outlive the call. Returning true asks for more of
    // the body.
    return [this](std::string_view content_type, std::string_view chunk) {
      content_types.push(std::string(content_type));
      chunks.push(std::string(chunk));
      return true;
    };
  }
  // Takes chunks until they make up `expected` (the network may split what the server sent
  // at once); what they made up when no more came.
  std::string take_text(std::string_view expected) {
    std::string text;
    // Stops at the first empty take() and returns what was joined so far, so a shortfall shows up
    // as a failed comparison. It can return more than expected if a chunk runs past it.
    while (text.size() < expected.size()) {
      auto chunk = chunks.take();
      if (!chunk) break;
      text += *chunk;
    }
    return text;
  }
};

// Starts a call on `client`, whose answer goes to the returned arrivals.
std::shared_ptr<Arrivals<Result<HttpResponse>>> call_later(const HttpClient& client,
                                                           HttpRequest request) {
  // Shared between the test and the completion callback, so the arrivals stay alive for as long as
  // either one needs them.
  auto answers = std::make_shared<Arrivals<Result<HttpResponse>>>();
  start(client.send(std::move(request)),
        [answers](Result<HttpResponse> answer) { answers->push(std::move(answer)); });
  return answers;
}

TEST(HttpClientStream, SuccessfulBodyReachesTheReceiverWhileTheServerHoldsTheRest) {
  StreamServer server;
  HttpClient client;
  Received received;
  auto answers = call_later(client, {.url = server.base_url() + "/v1/chat/completions",
                                     .body = JsonBody{"{}"},
                                     .on_body = received.receiver()});
  // The exchange for the client's request, which lets the test decide when each part of the answer
  // goes out.
  auto exchange = server.next();
  ASSERT_TRUE(exchange);
  ASSERT_TRUE(exchange->start(200, "text/event-stream; charset=utf-8"));
  ASSERT_TRUE(exchange->send("data: first\n\n"));
  // The server sends nothing more until the receiver has had the first chunk.
  EXPECT_EQ(received.take_text("data: first\n\n"), "data: first\n\n");
  // The receiver is given the answer's Content-Type with each chunk. The first call already
  // carries it.
  EXPECT_EQ(received.content_types.all().front(), "text/event-stream; charset=utf-8");
  ASSERT_TRUE(exchange->send("data: second\n\n"));
  EXPECT_EQ(received.take_text("data: second\n\n"), "data: second\n\n");
  // Ending the body completes the call, which then delivers its answer.
  ASSERT_TRUE(exchange->end());

  auto answer = answers->take();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->has_value()) << answer->error().display();
  EXPECT_EQ((*answer)->status, 200);
  // Streamed bytes are not collected a second time into the response body.
  EXPECT_EQ((*answer)->body, "");  // the receiver had it
}

TEST(HttpClientStream, OnlySuccessfulBodiesGoToTheReceiver) {
  FakeServer server;
  HttpClient client;
  const struct {
    int status;
    std::string body;
  } cases[] = {
      {200, R"({"whole":true})"},    {201, "created"},         {401, R"({"error":"Unauthorized"})"},
      {429, "Daily limit exceeded"}, {500, "upstream failed"},
  };
  for (const auto& c : cases) {
    server.reply("/any", {c.status, c.body, "application/json"});
    std::string streamed;
    std::string type;
    const auto response =
        client.post({.url = server.base_url() + "/any",
                     .body = NoBody{},
                     .on_body = [&](std::string_view content_type, std::string_view chunk) {
                       // Assigned on each chunk, so it ends up as the type given with the last
                       // chunk.
                       type = content_type;
                       streamed += chunk;
                       return true;
                     }});
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, c.status);
    // 2xx bodies stream to the receiver; other statuses are collected whole and never reach it.
    if (response->success()) {
      EXPECT_EQ(streamed, c.body);
      EXPECT_EQ(type, "application/json");
      EXPECT_EQ(response->body, "");
    } else {
      // Collected whole for the refusal's text.
      EXPECT_EQ(streamed, "") << c.status;
      EXPECT_EQ(response->body, c.body);
    }
  }
}

TEST(HttpClientStream, AReceiverThatSaysNoOrThrowsStopsTheTransfer) {
  StreamServer server;
  HttpClient client;
  // One receiver refuses the chunk and the other throws. Both must end the call with the same
  // error.
  const std::function<bool()> receivers[] = {
      [] { return false; },
      []() -> bool { throw std::runtime_error("receiver fault"); },
  };
  for (const auto& receive : receivers) {
    auto answers = call_later(
        client, {.url = server.base_url() + "/",
                 .body = NoBody{},
                 .on_body = [&receive](std::string_view, std::string_view) { return receive(); }});
    auto exchange = server.next();
    ASSERT_TRUE(exchange);
    ASSERT_TRUE(exchange->start(200, "text/event-stream"));
    ASSERT_TRUE(exchange->send("data: x\n\n"));
    auto answer = answers->take();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().display(), "http error: stopped by the receiver of the answer");
    // After the stop, the server sees the connection closed rather than left open.
    EXPECT_TRUE(exchange->wait_for_close());
  }
}

TEST(HttpCancel, CancelledBeforeTheCallStartsNothingIsSent) {
  FakeServer server;
  server.reply("/echo", {200, "{}"});
  HttpClient client;
  // Shared, so the caller can keep the token and cancel while the client holds it for the call.
  auto cancel = std::make_shared<HttpCancel>();
  cancel->cancel();
  EXPECT_TRUE(cancel->cancelled());
  // An already cancelled token fails both post() and send() with "cancelled" before anything goes
  // out.
  const auto blocking =
      client.post({.url = server.base_url() + "/echo", .body = NoBody{}, .cancel = cancel});
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error().display(), "http error: cancelled");
  const auto awaited = sync_wait(
      client.send({.url = server.base_url() + "/echo", .body = NoBody{}, .cancel = cancel}));
  ASSERT_FALSE(awaited.has_value());
  EXPECT_EQ(awaited.error().display(), "http error: cancelled");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpCancel, CancellingMidCallEndsItAndClosesTheConnection) {
  StreamServer server;
  ThreadPool workers(2);
  HttpClient client(
      [&workers](std::function<void()> resume) { workers.submit(std::move(resume)); });
  // Cancelled while the server works on the answer, and while the body streams in.
  for (const bool mid_body : {false, true}) {
    auto cancel = std::make_shared<HttpCancel>();
    Received received;
    auto answers = call_later(client, {.url = server.base_url() + "/v1/chat/completions",
                                       .body = JsonBody{"{}"},
                                       .on_body = received.receiver(),
                                       .cancel = cancel});
    auto exchange = server.next();
    ASSERT_TRUE(exchange);
    if (mid_body) {
      ASSERT_TRUE(exchange->start(200, "text/event-stream"));
      ASSERT_TRUE(exchange->send("data: a\n\n"));
      // Waits for the chunk to arrive, so the cancel really falls in the middle of the body.
      EXPECT_EQ(received.take_text("data: a\n\n"), "data: a\n\n");
    }
    cancel->cancel();
    // Well before the chat idle limit would end the call.
    EXPECT_TRUE(exchange->wait_for_close(kChatLimits.idle / 4)) << mid_body;
    auto answer = answers->take();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().display(), "http error: cancelled");
  }
  // The client goes on serving calls.
  auto answers = call_later(client, {.url = server.base_url() + "/", .body = NoBody{}});
  auto exchange = server.next();
  ASSERT_TRUE(exchange);
  ASSERT_TRUE(exchange->answer(200, "text/plain", "still here"));
  auto answer = answers->take();
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->body, "still here");
}

TEST(HttpCancel, CancellingAfterTheEndOrAfterTheClientChangesNothing) {
  FakeServer server;
  server.reply("/echo", {200, "answer"});
  auto cancel = std::make_shared<HttpCancel>();
  {
    // The client lives only in this block, while the token outlives it.
    HttpClient client;
    const auto response =
        client.post({.url = server.base_url() + "/echo", .body = NoBody{}, .cancel = cancel});
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->body, "answer");
    cancel->cancel();  // the call has ended: nothing to end
    const auto other = client.post({.url = server.base_url() + "/echo", .body = NoBody{}});
    ASSERT_TRUE(other.has_value()) << other.error().display();
    EXPECT_EQ(other->body, "answer");
  }
  // The client that ran it is gone; cancelling must not reach into it.
  cancel->cancel();
  // Cancelling keeps the token cancelled even after the client that used it is gone.
  EXPECT_TRUE(cancel->cancelled());
}

}  // namespace
}  // namespace pebblet
