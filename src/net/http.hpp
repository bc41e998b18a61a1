#pragma once

// The host's HTTP client: one shared client for the whole process (connections, DNS answers and
// TLS sessions are reused between calls), one transfer per call, safe to use from many threads at
// once. Every transfer runs on the client's one network thread, so a call that waits on a slow or
// silent server holds no thread of the caller's: send() suspends the calling coroutine instead.
// Every call has a connect and an idle time limit (a hang is a fault); calls are never retried.
// A call may hand its answer's body on as it arrives (HttpRequest::on_body) and may be cancelled
// from any thread (HttpCancel).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "build_settings.hpp"
#include "core/error.hpp"
#include "core/secret_scan.hpp"
#include "core/task.hpp"

namespace pebblet {

// HTTP Basic authentication. The credentials are handed to the transfer as user and password,
// never written into the URL and never repeated in an error text.
struct BasicAuth {
  std::string user;
  std::string password;
};
// "Authorization: Bearer <token>", the token sent exactly as given.
struct BearerAuth {
  std::string token;
};
using HttpAuth = std::variant<std::monostate, BasicAuth, BearerAuth>;

// No body at all: a POST then carries "Content-Length: 0" and no content type.
struct NoBody {};
// A body with the content type "application/json".
struct JsonBody {
  std::string text;
};
// One field of a multipart/form-data body. A field with a file name is a file upload. Without a
// content type, libcurl may still send one guessed from a few well-known file name extensions
// (".txt" gives "text/plain"); give the type to be sure of it. Names must not hold NUL and the
// content type must be a valid header value, or the call fails before sending.
struct FormField {
  std::string name;
  std::string data;
  std::optional<std::string> file_name = {};
  std::optional<std::string> content_type = {};
};
struct MultipartBody {
  std::vector<FormField> fields;  // sent in this order
};
using HttpBody = std::variant<NoBody, JsonBody, MultipartBody>;

// How long a call may wait. A call fails with libcurl's "Timeout was reached" (display
// "http error: Timeout was reached: ...") when one of them runs out.
struct HttpLimits {
  // From the start of the call until the connection is made (name lookup, TCP and TLS handshakes).
  std::chrono::milliseconds connect;
  // No body byte moving either way for this long: while the request body goes out, while the
  // server works on the answer, while the answer arrives. This is libcurl's low-speed check (under
  // 1 byte per second for this many seconds): it counts whole seconds, only the bytes of the two
  // bodies (not headers), and the rate over the last 5 s, so after a fast burst a stall is caught
  // up to 5 s late.
  std::chrono::seconds idle;
  // The whole call, from start to the last byte; zero for none.
  std::chrono::milliseconds total;
  // The most bytes of answer body the call takes (collected or handed to HttpRequest::on_body,
  // refused answers included): a server that sends more, or announces more in its
  // Content-Length, fails the call with "http error: the answer is larger than ..." instead of
  // growing the caller's memory without end. Must be positive.
  std::size_t max_answer_bytes = std::size_t{16} << 20;

  friend bool operator==(const HttpLimits&, const HttpLimits&) = default;
};

// The limits of each kind of call, from the build settings (PEBBLET_HTTP_*_TIMEOUT_S).
// A chat completion asked for whole, and a transcription, send nothing until the whole answer is
// made, which a large model may take well over a minute for, so their idle limit is long. A
// streamed chat completion has the same limits: its first piece may take as long to come, and the
// whole reply may run long. Still a chat call has a limit on its whole length, so that a server
// trickling bytes cannot hold the call (and the caller's place) for ever. Account calls and the
// VOICEVOX audio query answer at once when the service is well, so they are short and have a
// total limit as well. VOICEVOX synthesis of a long reply on a CPU-only engine takes tens of
// seconds, hence the middle ground.
//
// Answer sizes: a chat reply, even streamed as server-sent events (some hundred bytes per
// token), stays far below 16 MiB; the WAV of the longest reply spoken at 48 kHz in stereo is
// about 40 MiB; an audio query, a transcript and the account answers are small JSON documents.
inline constexpr std::size_t kMaxChatAnswerBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxSpeechAnswerBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxSmallAnswerBytes = std::size_t{1} << 20;

inline constexpr HttpLimits kDefaultLimits{std::chrono::seconds(build::kHttpConnectTimeoutS),
                                           std::chrono::seconds(build::kHttpDefaultIdleTimeoutS),
                                           {},
                                           kMaxChatAnswerBytes};
inline constexpr HttpLimits kChatLimits{std::chrono::seconds(build::kHttpConnectTimeoutS),
                                        std::chrono::seconds(build::kHttpChatIdleTimeoutS),
                                        std::chrono::seconds(build::kHttpChatTotalTimeoutS),
                                        kMaxChatAnswerBytes};
inline constexpr HttpLimits kTranscriptionLimits{
    std::chrono::seconds(build::kHttpConnectTimeoutS),
    std::chrono::seconds(build::kHttpTranscriptionIdleTimeoutS),
    {},
    kMaxSmallAnswerBytes};
inline constexpr HttpLimits kAccountLimits{std::chrono::seconds(build::kHttpConnectTimeoutS),
                                           std::chrono::seconds(build::kHttpAccountIdleTimeoutS),
                                           std::chrono::seconds(build::kHttpAccountTotalTimeoutS),
                                           kMaxSmallAnswerBytes};
inline constexpr HttpLimits kVoicevoxQueryLimits{
    std::chrono::seconds(build::kHttpConnectTimeoutS),
    std::chrono::seconds(build::kHttpVoicevoxQueryIdleTimeoutS),
    std::chrono::seconds(build::kHttpVoicevoxQueryTotalTimeoutS), kMaxSmallAnswerBytes};
inline constexpr HttpLimits kVoicevoxSynthesisLimits{
    std::chrono::seconds(build::kHttpConnectTimeoutS),
    std::chrono::seconds(build::kHttpVoicevoxSynthesisIdleTimeoutS),
    {},
    kMaxSpeechAnswerBytes};

static_assert(build::kHttpConnectTimeoutS > 0, "PEBBLET_HTTP_CONNECT_TIMEOUT_S must be positive");
static_assert(build::kHttpDefaultIdleTimeoutS > 0 && build::kHttpChatIdleTimeoutS > 0 &&
                  build::kHttpTranscriptionIdleTimeoutS > 0 &&
                  build::kHttpAccountIdleTimeoutS > 0 &&
                  build::kHttpVoicevoxQueryIdleTimeoutS > 0 &&
                  build::kHttpVoicevoxSynthesisIdleTimeoutS > 0,
              "every PEBBLET_HTTP_*_IDLE_TIMEOUT_S must be positive");
static_assert(build::kHttpAccountTotalTimeoutS >= 0 &&
                  build::kHttpVoicevoxQueryTotalTimeoutS >= 0 && build::kHttpChatTotalTimeoutS >= 0,
              "a PEBBLET_HTTP_*_TOTAL_TIMEOUT_S must be positive, or 0 for none");

class HttpCancel;
namespace detail {
// How a client's network thread is woken; owned by the client, watched by HttpCancel.
struct HttpWakeup;
void watch(HttpCancel& cancel, const std::shared_ptr<HttpWakeup>& wakeup);
}  // namespace detail

// Cancels the calls that carry it (HttpRequest::cancel), from any thread. A cancelled call ends
// promptly with QuilloError::http("cancelled"): its transfer is taken off the network thread at
// once, which closes its connection, so the server sees the client leave. A call that carries an
// already cancelled HttpCancel fails at once without sending; cancelling after the call ended
// changes nothing. It may outlive the calls and the client that saw it: it holds no pointer into
// either that could dangle. Shared by owner (std::shared_ptr) between the canceller and the call.
class HttpCancel {
 public:
  HttpCancel() = default;
  HttpCancel(const HttpCancel&) = delete;
  HttpCancel& operator=(const HttpCancel&) = delete;

  // For good: there is no way back. Safe to call more than once.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend void detail::watch(HttpCancel& cancel, const std::shared_ptr<detail::HttpWakeup>& wakeup);

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  // The network threads of the clients that run (or ran) a call carrying this; expired once
  // their client is gone.
  std::vector<std::weak_ptr<detail::HttpWakeup>> wakeups_;
};

// Receives a successful answer's body as it arrives: the answer's Content-Type header ("" when
// it has none) and the next bytes, split wherever the network split them. Returning false stops
// the transfer, and the call fails.
using HttpBodyReceiver = std::function<bool(std::string_view content_type, std::string_view chunk)>;

// Every member has a default so that designated initializers may leave any of them out
// (GCC's -Wmissing-field-initializers flags members without one).
struct HttpRequest {
  std::string url = {};
  // Appended to the URL in this order, each name and value percent-encoded (every byte but
  // A-Z a-z 0-9 - . _ ~ as %XX, so a space is %20), after "?" or, when the URL already has a
  // query, after "&".
  std::vector<std::pair<std::string, std::string>> query = {};
  HttpBody body = {};  // NoBody
  HttpAuth auth = {};  // none
  // Connect and idle limits are required: a call without them fails before sending.
  HttpLimits limits = kDefaultLimits;
  // Secrets the request carries elsewhere than in `auth`, such as a password in the JSON body.
  // Like the credentials in `auth`, they are taken out of the error a refused answer becomes.
  std::vector<std::string> secrets = {};
  // When set, the body of a 2xx answer goes to it as it arrives and HttpResponse::body stays
  // empty; the answer of any other status is still collected whole, for refused(). It runs on
  // the client's network thread, which serves every other call meanwhile: it must return quickly,
  // must not block or wait on another call, and must not throw (an exception stops the transfer
  // like returning false). Once it returned false the call fails with "http error: stopped by
  // the receiver of the answer"; whoever stopped it knows why and reports that instead.
  HttpBodyReceiver on_body = {};
  // Lets another thread end the call (see HttpCancel); none when empty.
  std::shared_ptr<HttpCancel> cancel = {};
};

// The secrets a request carried (the Basic token, that is the Base64 of "user:password" as an
// echoed "Authorization: Basic" header shows it, the Basic password, the bearer token and the
// request's `secrets`), so that an answer repeating them (a server echoing the request's headers
// or JSON body, in any escaped spelling) is recognised and kept out of every text. Opaque:
// nothing reads the secrets back out.
class HttpSecrets {
 public:
  HttpSecrets() = default;
  HttpSecrets(const HttpAuth& auth, const std::vector<std::string>& more);

  // True when `text` holds a secret in any spelling SecretScan knows (core/secret_scan.hpp).
  bool found_in(std::string_view text) const;
  // `text` with every occurrence of a secret as sent or as written inside a JSON string replaced
  // by "[redacted]"; other spellings may remain, so check with found_in() before showing it.
  std::string redact(std::string_view text) const;

 private:
  SecretScan scan_;
};

struct HttpResponse {
  long status = 0;
  std::string body;          // the bytes as received; empty when HttpRequest::on_body took them
  HttpSecrets secrets = {};  // of the request that got this answer

  bool success() const { return status >= 200 && status <= 299; }
  // The body as text: malformed UTF-8 is replaced, never refused.
  std::string text() const;
};

// The error a refused answer (status outside 200..299) becomes: the status and the first 1200
// scalar values of the body read as text. When the body repeats one of the request's secrets in
// any spelling, none of it is used: the text is the status, its reason phrase and a note that the
// answer was withheld, so an echoing server can never put a credential on the screen.
QuilloError refused(const HttpResponse& response);

// Every trailing "/" removed, so that a path can be appended.
std::string without_trailing_slashes(std::string url);

// The domain under which the services of this user on this machine are named
// ("http://proxy.pebblet.localhost"). They are reached over Unix sockets only (see
// HttpClient::route_to_unix_socket): such a name never goes to DNS or to a TCP port, where
// another user's program could answer for it.
inline constexpr std::string_view kLocalServiceDomain = "pebblet.localhost";

class HttpClient {
 public:
  // Runs a function on some thread of the caller's choosing.
  using Executor = std::function<void(std::function<void()>)>;

  // `resume_on` is where a coroutine awaiting send() continues once its transfer ended; it must
  // run every function it is given, or that coroutine never finishes. Without one, coroutines
  // continue on the network thread itself, where they must not block (and must not call post()).
  explicit HttpClient(Executor resume_on = {});
  // Shuts down (see shutdown()). Not from the network thread itself.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Ends every call still running with the error "http error: cancelled: the HTTP client was shut
  // down" (their coroutines continue through `resume_on` as usual), fails every later call at once
  // the same way, and stops the network thread, waiting for it unless called from it. Safe to call
  // more than once and from any thread; the client stays usable as an object until destroyed.
  void shutdown();

  // Sends every later call whose URL has the origin of `base_url` (scheme, host and port) over
  // the Unix socket at `socket_path` instead of TCP; the request still names the host. Such calls
  // follow no redirects. A call to a host under kLocalServiceDomain without a route fails before
  // anything is sent ("http error: no local service answers for ORIGIN"), and so does a route for
  // a base URL that cannot be read. Safe from any thread; meant for set-up.
  void route_to_unix_socket(std::string_view base_url, std::string socket_path);

  // POSTs `request`, following up to 10 redirects (http and https only). Fails with
  // QuilloError::http ("http error: ...", libcurl's own words and the detail of its error buffer)
  // when the request cannot be built or sent, a time limit runs out, the call is cancelled
  // ("http error: cancelled") or its body receiver stopped it; any status, 2xx or not, is a
  // response. Credentials that cannot be sent intact (a bearer token that is not a valid header
  // value, a NUL in the Basic user or password, a ":" in the Basic user) and limits that are not
  // positive fail before anything is sent. The awaiting coroutine is suspended while the transfer
  // runs and holds no thread; it continues through `resume_on`. The client must outlive the task.
  //
  // Build the request in a named variable, then `co_await http.send(std::move(request))`: GCC 12
  // destroys the members of a braced temporary written inside a co_await expression twice, so
  // `co_await http.send({.url = ...})` and `co_await http.send(HttpRequest{...})` free its
  // strings twice.
  Task<Result<HttpResponse>> send(HttpRequest request) const;

  // send(), blocking the calling thread until the answer is in. For tests and simple callers; it
  // holds the caller's thread for the whole call.
  Result<HttpResponse> post(const HttpRequest& request) const;

 private:
  struct Engine;
  struct Exchange;
  Task<Result<HttpResponse>> exchange(HttpRequest request, bool resume_inline) const;

  std::unique_ptr<Engine> engine_;
};

}  // namespace pebblet
