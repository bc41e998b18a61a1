// The relay of streamed chat answers (server-sent events passed on chunk by chunk, as they
// arrive), and the multipart form handling of transcription uploads.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "proxy/multipart.hpp"
#include "proxy_fixture.hpp"

namespace pebblet::proxy {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// An upstream that answers one request with server-sent events, one event at a time with a pause
// between them, noting when it sent each; it stops when the proxy hangs up.
class SseUpstream {
 public:
  // Opens the loopback listener before the serving thread starts, because serve() calls accept4 on
  // it at once and base_url() reads port_.
  SseUpstream(std::vector<std::string> events, std::chrono::milliseconds pause,
              std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream")
      : events_(std::move(events)), pause_(pause), head_(std::move(head)) {
    listener_ = test::listen_loopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down before the join lets a serve() still blocked in accept4 return with
  // fd < 0 when the proxy never connected; after a connection was accepted, the join waits until
  // every event is sent or a send fails.
  ~SseUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  // Ends in "/v1", matching the base URL the proxy is given for the upstream.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // serve() writes request_ on its own thread, so it is copied out under the mutex.
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  // Holds one steady-clock time per event whose send succeeded, so its size equals the event count
  // only if nothing failed.
  std::vector<Steady::time_point> sent_at() {
    std::lock_guard lock(mutex_);
    return sent_at_;
  }
  // Both flags are atomics, read by the test while serve() sets them, so they need no lock.
  bool hung_up() const { return hung_up_; }
  bool done() const { return done_; }

 private:
  // Serves a single connection. The head gets "Connection: close" and a blank line but no
  // Content-Length, so the body is whatever follows until the socket closes.
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string in = test::read_request(fd);
    {
      std::lock_guard lock(mutex_);
      request_ = in;
    }
    test::send_all(fd, head_ + "\r\nConnection: close\r\n\r\n");
    for (const auto& e : events_) {
      // A failed send is taken as the proxy having hung up: the rest of the events are dropped and
      // no time is recorded for this one.
      if (!test::send_all(fd, e)) {
        hung_up_ = true;
        break;
      }
      {
        std::lock_guard lock(mutex_);
        sent_at_.push_back(Steady::now());
      }
      // The pause follows every event, including the last.
      std::this_thread::sleep_for(pause_);
    }
    // Set both after a full run and after a hang-up, so the test can wait on it in either case.
    done_ = true;
    ::close(fd);
  }

  std::vector<std::string> events_;
  std::chrono::milliseconds pause_;
  std::string head_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
  std::vector<Steady::time_point> sent_at_;
  std::atomic<bool> hung_up_{false};
  std::atomic<bool> done_{false};
};

// One SSE chunk ending in the blank line that closes an event; the text goes into the JSON
// unescaped, so it must not hold quotes or backslashes.
std::string event(const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
}

class StreamTest : public test::ProxyFixture {};

TEST_F(StreamTest, EventsReachTheClientAsTheUpstreamSendsThem) {
  const std::vector<std::string> events = {event("こん"), event("にち"), event("は"),
                                           "data: [DONE]\n\n"};
  // With a 250 ms pause, the four sends go out about 0, 250, 500 and 750 ms after the request is
  // read.
  SseUpstream upstream(events, 250ms);
  options_.upstream.base_url = upstream.base_url();
  start();
  const std::string id = register_account("stream@example.com", "streaming-pass");

  const auto a = post("/v1/chat/completions",
                      R"({"model":"x","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                      id, "streaming-pass");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/event-stream");
  std::string all;
  for (const auto& e : events) all += e;
  EXPECT_EQ(a.body, all);

  // Timing: the first event was in the client's hands before the upstream sent its last one,
  // and the pieces came spread out over time, not in one block at the end.
  const auto sent = upstream.sent_at();
  // Four times recorded means the upstream sent every event without a failed send.
  ASSERT_EQ(sent.size(), events.size());
  // At least three separate reads on the client show the answer was not buffered into one block.
  ASSERT_GE(a.pieces.size(), 3u);
  EXPECT_LT(a.pieces.front().first, sent.back());
  EXPECT_EQ(a.pieces.front().second, events.front());
  // The sends span about 750 ms, so a relay that passes chunks on as they come spreads its pieces
  // over more than 500 ms.
  EXPECT_GT(a.pieces.back().first - a.pieces.front().first, 500ms);

  // The upstream got the proxy's model and key.
  const std::string request = upstream.request();
  EXPECT_NE(request.find("Bearer upstream-secret-key"), std::string::npos);
  EXPECT_NE(request.find(R"("model":"proxy-chat-model")"), std::string::npos);
  EXPECT_NE(request.find(R"("stream":true)"), std::string::npos);
}

TEST_F(StreamTest, AClientThatLeavesMidStreamEndsTheUpstreamCall) {
  // 200 events with a 20 ms pause take about 4 s upstream.
  std::vector<std::string> events(200, event("…"));
  SseUpstream upstream(events, 20ms);
  options_.upstream.base_url = upstream.base_url();
  start();
  const std::string id = register_account("leaver@example.com", "streaming-pass");

  test::HttpCall call;
  call.url = url("/v1/chat/completions");
  call.body = R"({"stream":true})";
  call.user = id;
  call.password = "streaming-pass";
  call.timeout_ms = 300;  // gives up after a few events
  const auto a = test::http(call);
  // Status 0 is what the client reports after its 300 ms timeout.
  EXPECT_EQ(a.status, 0);

  // The proxy stops reading the upstream well before its 200 events (4 s) are through.
  const auto until = Steady::now() + 3s;
  while (!upstream.done() && Steady::now() < until) std::this_thread::sleep_for(20ms);
  // A failed send upstream shows the proxy closed its upstream connection after the client left.
  EXPECT_TRUE(upstream.hung_up());
  // The server still answers a new request afterwards; the malformed email gets 400.
  EXPECT_EQ(post("/auth/request", R"({"email":"bad"})").status, 400);
}

TEST_F(StreamTest, StoppingTheProxyMidStreamEndsItCleanly) {
  std::vector<std::string> events(200, event("…"));
  SseUpstream upstream(events, 20ms);
  options_.upstream.base_url = upstream.base_url();
  start();
  const std::string id = register_account("stopper@example.com", "streaming-pass");

  std::thread client([&] {
    const auto a = post("/v1/chat/completions", R"({"stream":true})", id, "streaming-pass");
    // Cut short: whatever arrived is whole events only up to where the proxy stopped.
    EXPECT_LT(a.body.size(), events.size() * events[0].size());
  });
  // Lets the stream get under way before the stop.
  std::this_thread::sleep_for(300ms);
  const auto started = Steady::now();
  server_->stop();
  EXPECT_LT(Steady::now() - started, 2s);
  client.join();
  // Calling stop() again after the join must return without effect.
  server_->stop();  // a second stop does nothing
}

TEST_F(StreamTest, AStreamRequestTheUpstreamRefusesIsPassedBackAsIs) {
  // A 0 ms pause: the single "event" is the whole error body, sent right after the 429 head.
  SseUpstream upstream({R"({"error":{"message":"nope"}})"}, 0ms,
                       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json");
  options_.upstream.base_url = upstream.base_url();
  start();
  const std::string id = register_account("refused@example.com", "streaming-pass");
  const auto a = post("/v1/chat/completions", R"({"stream":true})", id, "streaming-pass");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"error":{"message":"nope"}})");
}

// --- multipart forms ----------------------------------------------------------------------------

TEST(MultipartTest, BoundaryOfTheContentType) {
  struct Case {
    std::string type;
    std::optional<std::string> boundary;
  };
  // Covers the type matched without regard to case, a quoted boundary holding a space and a
  // semicolon, a missing, empty or unclosed boundary, 71 characters (one past the 70 that RFC 2046
  // allows), and a type that is not multipart.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), std::nullopt},
      {"application/json; boundary=abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(form_boundary(c.type), c.boundary) << c.type;
}

TEST(MultipartTest, EncodedFormsReadBackTheSame) {
  std::vector<FormPart> parts = {
      {"model", std::nullopt, std::nullopt, "whisper-1"},
      {"file", "a \"quoted\".wav", "audio/wav", std::string("\0\r\n--x\r\n", 8)},
      {"empty", std::nullopt, std::nullopt, ""},
  };
  // Replaces the value of the existing "model" part rather than adding a part, so the count stays
  // three.
  set_form_field(parts, "model", "proxy-model");
  std::string type;
  // encode_form returns the body and writes the Content-Type, with the boundary it chose, into
  // `type`.
  const std::string body = encode_form(parts, type);
  const auto boundary = form_boundary(type);
  ASSERT_TRUE(boundary);
  const auto back = parse_form(body, *boundary);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].name, "model");
  EXPECT_EQ((*back)[0].data, "proxy-model");
  EXPECT_EQ((*back)[1].data, std::string("\0\r\n--x\r\n", 8));
  // Quotes in the file name come back as %22.
  EXPECT_EQ((*back)[1].file_name, "a %22quoted%22.wav");
  EXPECT_EQ((*back)[1].content_type, "audio/wav");
  EXPECT_EQ((*back)[2].data, "");
}

TEST(MultipartTest, MalformedFormsAreRefused) {
  const std::string cd = "Content-Disposition: form-data; name=\"a\"\r\n";
  struct Case {
    const char* name;
    std::string body;
  };
  // Every body is parsed with boundary "b"; "--bxx" is a delimiter followed by bytes other than
  // CRLF or "--".
  const Case cases[] = {
      {"no boundary at all", "hello"},
      {"no closing boundary", "--b\r\n" + cd + "\r\ndata"},
      {"no header end", "--b\r\n" + cd + "data\r\n--b--"},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\ndata\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--"},
      {"no name", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"},
      {"garbage after boundary", "--bxx\r\n" + cd + "\r\nx\r\n--b--"},
      {"header line without colon", "--b\r\n" + cd + "oops\r\n\r\nx\r\n--b--"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_form(c.body, "b")) << c.name;

  std::string many;
  // The loop runs kMaxFormParts + 1 times, one part past the limit.
  for (std::size_t i = 0; i <= kMaxFormParts; ++i) many += "--b\r\n" + cd + "\r\nx\r\n";
  many += "--b--\r\n";
  const auto too_many = parse_form(many, "b");
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().find("parts"), std::string::npos);

  // One header line of about 8000 bytes must be refused.
  const std::string huge_header =
      "--b\r\n" + cd + "X-Filler: " + std::string(8000, 'a') + "\r\n\r\nx\r\n--b--";
  EXPECT_FALSE(parse_form(huge_header, "b"));
}

TEST(MultipartTest, APreambleAndPartsWithoutHeadersAreRead) {
  // The text before the first delimiter is skipped, and the part carries only its
  // Content-Disposition header.
  const std::string body =
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n";
  const auto parts = parse_form(body, "b");
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].data, "1");
}

}  // namespace
}  // namespace pebblet::proxy
