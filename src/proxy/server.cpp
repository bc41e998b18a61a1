#include "proxy/server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "proxy/login_guard.hpp"
#include "proxy/multipart.hpp"
#include "proxy/relay.hpp"

namespace pebblet::proxy {

const char* const kNoUpstreamMessage =
    "上流のチャットサービスが設定されていません。プロキシを起動する環境で "
    "PEBBLET_UPSTREAM_BASE_URL、PEBBLET_UPSTREAM_API_KEY、PEBBLET_UPSTREAM_CHAT_MODEL、"
    "PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL を設定してください（OpenAI なら OPENAI_API_KEY "
    "だけで足ります）。 No upstream chat service is configured: set PEBBLET_UPSTREAM_BASE_URL, "
    "PEBBLET_UPSTREAM_API_KEY, PEBBLET_UPSTREAM_CHAT_MODEL and "
    "PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL where the proxy runs (for OpenAI, OPENAI_API_KEY "
    "alone is enough).";

ErrorAnswer error_answer(const ProxyError& error) {
  using K = ProxyError::Kind;
  Json body = Json::object();
  int status = 500;
  switch (error.kind) {
    case K::Invalid:
      status = 400;
      body["error"] = "validation_error";
      body["message"] = error.message;
      break;
    case K::Exists:
      status = 409;
      body["error"] = "Account already exists";
      break;
    case K::TooSoon:
      status = 429;
      body["error"] = "too_many_requests";
      body["message"] = error.message;
      break;
    case K::Refused:
      status = 200;
      body["ok"] = false;
      body["accountId"] = "";
      break;
    case K::Unauthorized:
      status = 401;
      body["error"] = "Unauthorized";
      break;
    case K::LimitExceeded:
      status = 429;
      body["error"] = "Daily limit exceeded";
      break;
    case K::Unavailable:
      status = 503;
      body["error"] = "service_unavailable";
      body["message"] = error.message;
      break;
    case K::Internal:
      status = 500;
      body["error"] = "internal_error";
      break;
  }
  return {status, dump_compact(body)};
}

namespace {

using Steady = std::chrono::steady_clock;

// How much of a body beyond its limit is read (and dropped) to answer 413 rather than cut the
// connection.
constexpr std::size_t kMaxDiscarded = 1024 * 1024;

enum class Route { Request, Verify, Validate, Chat, Transcription, Health };

std::optional<Route> route_of(std::string_view path) {
  if (path == "/healthz") return Route::Health;
  if (path == "/auth/request") return Route::Request;
  if (path == "/auth/verify") return Route::Verify;
  if (path == "/auth/validate") return Route::Validate;
  if (path == "/v1/chat/completions") return Route::Chat;
  if (path == "/v1/audio/transcriptions") return Route::Transcription;
  return std::nullopt;
}

// A streamed upstream answer on its way to the client: the relay's thread appends, the server's
// thread takes from the front through the response's reader. When the reader finds nothing it
// suspends the connection and the next append resumes it.
struct Stream {
  std::mutex mutex;
  MHD_Connection* connection = nullptr;
  std::string pending;
  std::size_t max_backlog = 0;
  bool done = false;
  bool failed = false;
  bool gone = false;     // the response was destroyed: nobody reads any more
  bool waiting = false;  // the connection is suspended in the reader

  // Called with `mutex` held.
  void wake() {
    if (waiting) {
      waiting = false;
      MHD_resume_connection(connection);
    }
  }
};

ssize_t read_stream(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
  auto& s = **static_cast<std::shared_ptr<Stream>*>(cls);
  std::lock_guard lock(s.mutex);
  if (!s.pending.empty()) {
    const std::size_t n = std::min(max, s.pending.size());
    std::memcpy(buf, s.pending.data(), n);
    s.pending.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  if (s.done)
    return s.failed ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
  s.waiting = true;
  MHD_suspend_connection(s.connection);
  return 0;
}

void free_stream(void* cls) {
  auto* holder = static_cast<std::shared_ptr<Stream>*>(cls);
  {
    std::lock_guard lock((*holder)->mutex);
    (*holder)->gone = true;
  }
  delete holder;
}

// The answer a request gets, once known.
struct Answer {
  int status = 500;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<Stream> stream;  // set: the body comes from here instead
};

Answer json_answer(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = dump_compact(body);
  return a;
}

Answer error_of(const ProxyError& e) {
  const auto [status, body] = error_answer(e);
  Answer a;
  a.status = status;
  a.body = body;
  if (status == 401) a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"pebblet\"");
  if (e.retry_after.count() > 0) {
    a.headers.emplace_back("Retry-After", std::to_string(e.retry_after.count()));
  }
  return a;
}

Answer plain_error(int status, std::string_view error, std::string_view message = {}) {
  Json body = Json::object();
  body["error"] = std::string(error);
  if (!message.empty()) body["message"] = std::string(message);
  return json_answer(status, body);
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Why the request's body framing is ambiguous, or nullopt when it is not. The proxy is meant to
// run behind a reverse proxy, which may read such a request's end differently from us: what one
// of the two takes for the body the other takes for a next request (request smuggling). So both
// Content-Length and Transfer-Encoding (RFC 9112 6.1: a sender must not send both), Content-Length
// values that disagree (6.3), and white space between a header's name and its colon (5.1) are
// refused, and the connection closed, rather than guessed at.
std::optional<std::string> framing_fault(MHD_Connection* connection) {
  struct Seen {
    std::vector<std::string> lengths;
    bool transfer_encoding = false;
    bool spaced_name = false;
  } seen;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto& s = *static_cast<Seen*>(cls);
        const std::string_view name = key != nullptr ? key : "";
        if (name.find_first_of(" \t") != std::string_view::npos) s.spaced_name = true;
        if (same_name(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
          s.lengths.emplace_back(value != nullptr ? value : "");
        }
        if (same_name(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) s.transfer_encoding = true;
        return MHD_YES;
      },
      &seen);
  if (seen.spaced_name) return "white space before a header's colon";
  if (seen.transfer_encoding && !seen.lengths.empty()) {
    return "both Content-Length and Transfer-Encoding";
  }
  for (const auto& length : seen.lengths) {
    if (length != seen.lengths.front()) return "Content-Length values that differ";
  }
  return std::nullopt;
}

// What a client sent, fit for a one-line log: control bytes replaced, length bounded.
std::string printable(std::string_view text) {
  std::string out(text.substr(0, 200));
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > 200) out += "...";
  return out;
}

// Request-body bytes held in memory across all connections, against a global cap. Each limit on
// its own (body size, connections) still allows connections × body size, far more than a small
// machine has; beyond the cap new bodies are turned away until others finish.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t cap) : cap_(cap) {}
  bool take(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > cap_ || used > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(std::size_t n) { used_ -= n; }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

// One request's share of the budget: grows as its body does and goes back whole when the body is
// refused or the request ends, whichever way it ends. The share is kept until the end because
// the body lives on in another form (the relay's copy) while the upstream call runs.
class BodyShare {
 public:
  BodyShare() = default;
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() { release(); }

  void attach(BodyBudget* budget) { budget_ = budget; }
  // Makes the share at least `total` bytes; false (and nothing taken) when the budget is spent.
  bool cover(std::size_t total) {
    if (budget_ == nullptr || total <= bytes_) return true;
    if (!budget_->take(total - bytes_)) return false;
    bytes_ = total;
    return true;
  }
  void release() {
    if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
    bytes_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

enum class Phase { Receiving, Working, Answered };

struct Server;

// One request from its headers to its last byte out.
struct Exchange {
  MHD_Connection* connection = nullptr;
  std::optional<Route> route;
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  std::size_t body_limit = 0;
  std::size_t discarded = 0;
  bool too_large = false;
  bool busy = false;  // the body did not fit in the global budget
  BodyShare share;
  Steady::time_point started = Steady::now();
  Phase phase = Phase::Receiving;
  std::string client_address;  // empty for a Unix socket
  bool signed_in = false;      // the request's credentials were right
  std::string account_id;      // for the log, once known
  int status = 0;              // for the log, once queued

  std::mutex mutex;  // guards `answer` between a worker or the relay and the server's thread
  std::optional<Answer> answer;

  // From a worker or the relay's thread: the answer is known; the server's thread queues it.
  void finish(Answer a) {
    {
      std::lock_guard lock(mutex);
      answer = std::move(a);
    }
    MHD_resume_connection(connection);
  }
};

// Worker threads for account work. Unlike a pool that drops queued tasks on destruction, this one
// runs every task it accepted, since each ends by resuming a suspended connection.
class Workers {
 public:
  explicit Workers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Workers() { stop(); }
  bool submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Collects a plain upstream answer whole, then hands it to the client unchanged.
class BufferedSink final : public UpstreamSink {
 public:
  BufferedSink(Server* server, Exchange* ex, std::size_t max)
      : server_(server), ex_(ex), max_(max) {}
  void on_head(int status, std::string content_type) override {
    answer_.status = status;
    answer_.content_type = std::move(content_type);
  }
  bool on_body(std::string_view bytes) override {
    if (answer_.body.size() + bytes.size() > max_) {
      too_large_ = true;
      return false;
    }
    answer_.body.append(bytes);
    return true;
  }
  void on_end(std::optional<std::string> failure) override;

 private:
  Server* server_;
  Exchange* ex_;  // alive until finished: the connection waits suspended
  std::size_t max_;
  bool too_large_ = false;
  Answer answer_;
};

// Passes a streamed answer on as it arrives.
class StreamSink final : public UpstreamSink {
 public:
  StreamSink(Server* server, Exchange* ex, std::size_t max_backlog) : server_(server), ex_(ex) {
    stream_ = std::make_shared<Stream>();
    stream_->connection = ex->connection;
    stream_->max_backlog = max_backlog;
  }
  void on_head(int status, std::string content_type) override {
    Answer a;
    a.status = status;
    a.content_type = std::move(content_type);
    a.headers.emplace_back("Cache-Control", "no-cache");
    a.stream = stream_;
    started_ = true;
    ex_->finish(std::move(a));
  }
  bool on_body(std::string_view bytes) override {
    std::lock_guard lock(stream_->mutex);
    if (stream_->gone || stream_->pending.size() + bytes.size() > stream_->max_backlog) {
      return false;
    }
    stream_->pending.append(bytes);
    stream_->wake();
    return true;
  }
  void on_end(std::optional<std::string> failure) override;

 private:
  Server* server_;
  // Alive until on_head or a failure before it finishes it; the client may be gone after that.
  Exchange* ex_;
  std::shared_ptr<Stream> stream_;
  bool started_ = false;
};

// When a connection's current request must have arrived whole. libmicrohttpd's own timeout only
// closes connections that stay silent; a client trickling a byte now and then would hold its
// connection for ever, so a sweeper closes connections whose request is late.
//
// It also tells which connections are only waiting for a request head: those are what an idle or
// half-open flood consists of, so they are the ones closed to make room (see make_room).
struct Deadline {
  int fd = -1;
  std::string address;  // the client's IP address; empty for a Unix socket
  Steady::time_point opened;
  // Guarded by the server's deadlines_mutex.
  bool waiting = true;             // no request head under way: new, or kept alive between requests
  bool trusted = false;            // a request on it signed in: not closed to make room
  bool closing = false;            // shut down here; libmicrohttpd has yet to see it end
  std::atomic<Steady::rep> at{0};  // 0: none (the request is being answered)

  void set(Steady::time_point t) { at = t.time_since_epoch().count(); }
  void clear() { at = 0; }
};

struct Server {
  AccountHooks accounts;
  ServerOptions options;
  std::unique_ptr<BodyBudget> budget;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Workers> workers;
  std::unique_ptr<LoginGuard> account_guard;
  std::unique_ptr<LoginGuard> address_guard;
  MHD_Daemon* daemon = nullptr;
  std::mutex log_mutex;

  // Requests from their headers to their last byte out (or their connection's end), so that a
  // shutdown can wait for them; once `draining`, new requests are turned away.
  std::mutex flight_mutex;
  std::condition_variable flight_done;
  std::size_t in_flight = 0;  // guarded by flight_mutex
  std::atomic<bool> draining{false};

  void enter_flight() {
    std::lock_guard lock(flight_mutex);
    ++in_flight;
  }
  void leave_flight() {
    {
      std::lock_guard lock(flight_mutex);
      --in_flight;
    }
    flight_done.notify_all();
  }

  std::mutex deadlines_mutex;
  std::vector<Deadline*> deadlines;  // guarded by deadlines_mutex
  std::condition_variable sweeper_wake;
  bool sweeper_stopping = false;  // guarded by deadlines_mutex
  std::thread sweeper;

  static Deadline* deadline_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Deadline*>(info->socket_context) : nullptr;
  }

  // Closes a connection from any thread: libmicrohttpd sees it end and cleans it up on its own.
  // Called with deadlines_mutex held.
  static void close_connection(Deadline& d) {
    if (d.fd >= 0) ::shutdown(d.fd, SHUT_RDWR);
    d.closing = true;
    d.clear();
  }

  // Before `fresh` is counted: connections that only wait for a request head are bounded per
  // client address and in all. Beyond the per-address bound that address's oldest waiting one
  // closes; beyond the bound in all, the oldest waiting one of the address holding the most. A
  // flood of idle or trickling connections thus never fills the connection limit, and it is the
  // flooding addresses that lose connections, not a health check or a returning client with its
  // one connection. Called with deadlines_mutex held.
  void make_room(const Deadline& fresh) {
    struct Holder {
      std::size_t count = 0;
      Deadline* oldest = nullptr;
    };
    std::unordered_map<std::string_view, Holder> holders;
    std::size_t waiting = 0;
    for (Deadline* d : deadlines) {
      if (!d->waiting || d->trusted || d->closing) continue;
      ++waiting;
      Holder& h = holders[d->address];
      ++h.count;
      if (h.oldest == nullptr || d->opened < h.oldest->opened) h.oldest = d;
    }
    const auto& lim = options.limits;
    if (!fresh.address.empty()) {
      const auto it = holders.find(fresh.address);
      if (it != holders.end() && it->second.count >= lim.max_waiting_per_address) {
        close_connection(*it->second.oldest);
        --it->second.count;
        --waiting;
      }
    }
    const std::size_t reserve = std::max<std::size_t>(1, lim.max_connections / 8);
    const std::size_t cap = lim.max_connections > reserve ? lim.max_connections - reserve : 1;
    if (waiting < cap) return;
    const Holder* most = nullptr;
    for (const auto& [address, h] : holders) {
      if (h.count == 0) continue;
      if (most == nullptr || h.count > most->count ||
          (h.count == most->count && h.oldest->opened < most->oldest->opened)) {
        most = &h;
      }
    }
    if (most != nullptr) close_connection(*most->oldest);
  }

  static std::string address_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* a = info->client_addr;
    if (a->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
    }
    return text;
  }

  // A request head has arrived on the connection: its body has the I/O limit to follow.
  void head_arrived(MHD_Connection* c) {
    std::lock_guard lock(deadlines_mutex);
    if (auto* d = deadline_of(c)) {
      d->waiting = false;
      d->set(Steady::now() + options.limits.io_timeout);
    }
  }

  // A request has ended and the connection is kept alive for the next one.
  void request_ended(MHD_Connection* c, bool signed_in) {
    std::lock_guard lock(deadlines_mutex);
    if (auto* d = deadline_of(c)) {
      d->waiting = true;
      d->trusted = d->trusted || signed_in;
      d->opened = Steady::now();
      if (!d->closing) {
        d->set(Steady::now() +
               (d->trusted ? options.limits.io_timeout : options.limits.head_timeout));
      }
    }
  }

  void on_connection(MHD_Connection* c, void** socket_context,
                     MHD_ConnectionNotificationCode code) {
    std::lock_guard lock(deadlines_mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* d = new Deadline;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      d->fd = info != nullptr ? info->connect_fd : -1;
      d->address = address_of(c);
      d->opened = Steady::now();
      d->set(d->opened + options.limits.head_timeout);
      make_room(*d);
      deadlines.push_back(d);
      *socket_context = d;
    } else if (auto* d = static_cast<Deadline*>(*socket_context)) {
      // Removed before libmicrohttpd closes the socket, so the sweeper never touches a closed
      // (or reused) descriptor.
      std::erase(deadlines, d);
      delete d;
      *socket_context = nullptr;
    }
  }

  void sweep() {
    std::unique_lock lock(deadlines_mutex);
    while (!sweeper_stopping) {
      sweeper_wake.wait_for(lock, std::chrono::milliseconds(250));
      const auto now = Steady::now().time_since_epoch().count();
      for (Deadline* d : deadlines) {
        const auto at = d->at.load();
        if (at != 0 && at < now && d->fd >= 0) close_connection(*d);
      }
    }
  }

  void log_failure(std::string_view what, const std::string& why) {
    if (options.log == nullptr) return;
    std::lock_guard lock(log_mutex);
    std::fprintf(options.log, "pebblet-proxy: %.*s: %s\n", static_cast<int>(what.size()),
                 what.data(), why.c_str());
    std::fflush(options.log);
  }

  void log_request(const Exchange& ex) {
    if (options.log == nullptr) return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - ex.started).count();
    const std::string status = ex.status == 0 ? std::string("-") : std::to_string(ex.status);
    std::lock_guard lock(log_mutex);
    std::fprintf(options.log, "%s %s %s %lldms account=%s\n", printable(ex.method).c_str(),
                 printable(ex.path).c_str(), status.c_str(), static_cast<long long>(ms),
                 ex.account_id.empty() ? "-" : ex.account_id.c_str());
    std::fflush(options.log);
  }

  // The work of one request, on a worker: ends by finishing the exchange, now or (relayed
  // routes) when the upstream has answered.
  void work(Exchange* ex) {
    try {
      switch (*ex->route) {
        case Route::Request:
          return ex->finish(auth_request(*ex));
        case Route::Verify:
          return ex->finish(auth_verify(*ex));
        case Route::Validate:
          return ex->finish(auth_validate(*ex));
        case Route::Chat:
        case Route::Transcription:
          if (auto refused = relay_request(*ex)) ex->finish(std::move(*refused));
          return;
        case Route::Health:
          return ex->finish(health());
      }
    } catch (const std::exception& e) {
      log_failure("request failed", e.what());
    }
    ex->finish(error_of({ProxyError::Kind::Internal, {}}));
  }

  static std::optional<Json> json_object(std::string_view body) {
    auto parsed = parse_json_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
  }

  static std::optional<std::string> string_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  static Answer invalid(std::string message) {
    return error_of({ProxyError::Kind::Invalid, std::move(message)});
  }

  // 200 while the database answers; 503 otherwise, the reason in the log only (it may name the
  // database's location).
  Answer health() {
    if (options.health) {
      const auto healthy = options.health();
      if (!healthy) {
        log_failure("health check failed", healthy.error().message);
        Json down = Json::object();
        down["ok"] = false;
        down["error"] = "database unavailable";
        return json_answer(503, down);
      }
    }
    Json ok = Json::object();
    ok["ok"] = true;
    return json_answer(200, ok);
  }

  Answer auth_request(Exchange& ex) {
    const auto body = json_object(ex.body);
    const auto email = body ? string_field(*body, "email") : std::nullopt;
    if (!email) return invalid("the body must be a JSON object with the string field email");
    const auto sent = accounts.request_code(*email);
    if (!sent) return error_of(sent.error());
    Json ok = Json::object();
    ok["ok"] = true;
    return json_answer(200, ok);
  }

  Answer auth_verify(Exchange& ex) {
    const auto body = json_object(ex.body);
    std::optional<std::string> email, code, password;
    if (body) {
      email = string_field(*body, "email");
      code = string_field(*body, "code");
      password = string_field(*body, "password");
    }
    if (!email || !code || !password) {
      return invalid(
          "the body must be a JSON object with the string fields code, email and password");
    }
    const auto id = accounts.verify(*email, *code, *password);
    if (!id) return error_of(id.error());
    ex.account_id = *id;
    Json ok = Json::object();
    ok["ok"] = true;
    ok["accountId"] = *id;
    return json_answer(200, ok);
  }

  // The account of the request's Basic credentials, or the answer refusing it.
  Expected<std::string, Answer> authenticate(Exchange& ex) {
    static constexpr std::string_view kBasic = "basic ";
    const std::string_view header = ex.authorization;
    const auto unauthorized = [] { return error_of({ProxyError::Kind::Unauthorized, {}}); };
    if (header.size() <= kBasic.size()) return Unexpected{unauthorized()};
    std::string scheme(header.substr(0, kBasic.size()));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != kBasic) return Unexpected{unauthorized()};
    std::string_view encoded = header.substr(kBasic.size());
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
    const auto decoded = base64_decode(encoded);
    if (!decoded) return Unexpected{unauthorized()};
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return Unexpected{unauthorized()};
    const std::string_view user = std::string_view(*decoded).substr(0, colon);
    // Failed tries count per account name (as typed, less case and white space, so an unknown
    // name is held back as a known one is) and per client address.
    std::string account_key(trim_white_space(user));
    std::transform(account_key.begin(), account_key.end(), account_key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string& address_key = ex.client_address;
    const auto now = Steady::now();
    auto wait = account_guard->wait(account_key, now);
    if (!address_key.empty()) wait = std::max(wait, address_guard->wait(address_key, now));
    if (wait.count() > 0) {
      return Unexpected{
          error_of({ProxyError::Kind::TooSoon, "too many failed sign-ins; try again later", wait})};
    }
    auto id = accounts.authenticate(user, std::string_view(*decoded).substr(colon + 1));
    if (!id) {
      if (id.error().kind == ProxyError::Kind::Unauthorized) {
        account_guard->failed(account_key, now);
        if (!address_key.empty()) address_guard->failed(address_key, now);
      }
      return Unexpected{error_of(id.error())};
    }
    account_guard->succeeded(account_key);
    ex.signed_in = true;
    ex.account_id = *id;
    return std::move(*id);
  }

  Answer auth_validate(Exchange& ex) {
    const auto id = authenticate(ex);
    if (!id) {
      // Wrong credentials are an answer of their own here; missing ones stay a 401.
      if (id.error().status == 401 && !ex.authorization.empty()) {
        Json no = Json::object();
        no["ok"] = false;
        no["accountId"] = "";
        return json_answer(200, no);
      }
      return id.error();
    }
    Json ok = Json::object();
    ok["ok"] = true;
    ok["accountId"] = *id;
    return json_answer(200, ok);
  }

  // Starts the upstream call, or returns the answer refusing the request.
  std::optional<Answer> relay_request(Exchange& ex) {
    const auto id = authenticate(ex);
    if (!id) return id.error();
    if (!relay) return error_of({ProxyError::Kind::Unavailable, kNoUpstreamMessage});
    const auto& up = relay->settings();
    UpstreamRequest request;
    bool stream = false;
    if (ex.route == Route::Chat) {
      auto body = json_object(ex.body);
      if (!body) return invalid("the body must be a JSON object");
      (*body)["model"] = up.chat_model;
      const auto it = body->find("stream");
      stream = it != body->end() && it->is_boolean() && it->get<bool>();
      request.path = "/chat/completions";
      request.content_type = "application/json";
      request.body = dump_compact(*body);
    } else {
      const auto boundary = form_boundary(ex.content_type);
      if (!boundary) return invalid("the body must be multipart/form-data with a boundary");
      auto parts = parse_form(ex.body, *boundary);
      if (!parts) return invalid("malformed form: " + parts.error());
      set_form_field(*parts, "model", up.transcription_model);
      request.path = "/audio/transcriptions";
      request.body = encode_form(*parts, request.content_type);
    }
    ex.body.clear();
    ex.body.shrink_to_fit();
    const auto allowed = accounts.take_allowance(*id);
    if (!allowed) return error_of(allowed.error());
    std::shared_ptr<UpstreamSink> sink;
    if (stream) {
      sink = std::make_shared<StreamSink>(this, &ex, options.max_stream_backlog);
    } else {
      sink = std::make_shared<BufferedSink>(this, &ex, options.max_upstream_answer);
    }
    relay->start(std::move(request), std::move(sink));
    return std::nullopt;
  }

  MHD_Result queue(Exchange& ex, Answer a) {
    MHD_Response* response = nullptr;
    if (a.stream) {
      auto* holder = new std::shared_ptr<Stream>(a.stream);
      response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, read_stream, holder,
                                                   free_stream);
      if (response == nullptr) delete holder;
    } else {
      response =
          MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) return MHD_NO;
    if (!a.content_type.empty()) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type.c_str());
    }
    for (const auto& [name, value] : a.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    // While stopping, a kept-alive connection ends with its answer instead of waiting idle.
    if (draining) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued =
        MHD_queue_response(ex.connection, static_cast<unsigned>(a.status), response);
    MHD_destroy_response(response);
    ex.status = a.status;
    ex.phase = Phase::Answered;
    if (auto* d = deadline_of(ex.connection)) d->clear();
    return queued;
  }

  MHD_Result on_request(MHD_Connection* connection, const char* url, const char* method,
                        const char* upload_data, size_t* upload_size, void** context) {
    auto* ex = static_cast<Exchange*>(*context);
    if (ex == nullptr) {
      ex = new Exchange;
      *context = ex;
      ex->connection = connection;
      ex->method = method;
      ex->path = url;
      ex->route = route_of(ex->path);
      ex->share.attach(budget.get());
      head_arrived(connection);
      {
        std::lock_guard lock(deadlines_mutex);
        if (auto* d = deadline_of(connection)) ex->client_address = d->address;
      }
      enter_flight();
      // Only requests already under way when the shutdown began are waited for.
      if (draining) {
        return queue(*ex, error_of({ProxyError::Kind::Unavailable, "the proxy is stopping"}));
      }
      if (auto fault = framing_fault(connection)) {
        Answer a = plain_error(400, "bad_request", "ambiguous request framing: " + *fault);
        a.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
        return queue(*ex, std::move(a));
      }
      if (!ex->route) return queue(*ex, plain_error(404, "not_found"));
      const char* wanted = ex->route == Route::Health ? "GET" : "POST";
      if (ex->method != wanted) {
        Answer a = plain_error(405, "method_not_allowed", std::string("use ") + wanted);
        a.headers.emplace_back("Allow", wanted);
        return queue(*ex, std::move(a));
      }
      auto header = [&](const char* name) {
        const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
        return v != nullptr ? std::string(v) : std::string();
      };
      ex->authorization = header(MHD_HTTP_HEADER_AUTHORIZATION);
      ex->content_type = header(MHD_HTTP_HEADER_CONTENT_TYPE);
      ex->body_limit = ex->route == Route::Transcription ? options.limits.max_upload_body
                                                         : options.limits.max_json_body;
      // A body announced too large is refused before any of it is read.
      const std::string length = header(MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (!length.empty()) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || n > ex->body_limit) return too_large(*ex);
        // The announced body is counted before it arrives, so a client that cannot be served
        // now learns it before sending it.
        if (!ex->share.cover(static_cast<std::size_t>(n))) return busy(*ex);
        // Memory follows the bytes that actually arrive, not what a client announces.
        ex->body.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), 64 * 1024));
      }
      return MHD_YES;
    }
    if (*upload_size > 0) {
      if (ex->phase != Phase::Receiving) {
        *upload_size = 0;
        return MHD_YES;
      }
      if (Steady::now() - ex->started > options.limits.io_timeout) return MHD_NO;
      if (!ex->too_large && !ex->busy && ex->body.size() + *upload_size > ex->body_limit) {
        ex->too_large = true;
      }
      if (!ex->too_large && !ex->busy && !ex->share.cover(ex->body.size() + *upload_size)) {
        // No room in the global budget: what was buffered goes back at once.
        ex->busy = true;
        ex->body.clear();
        ex->body.shrink_to_fit();
        ex->share.release();
      }
      if (ex->too_large || ex->busy) {
        // A body without a length that grows too large, or that does not fit now: read on to
        // answer 413 or 503, but only so far; beyond that the connection is cut.
        ex->discarded += *upload_size;
        if (ex->discarded > std::max<std::size_t>(ex->body_limit, kMaxDiscarded)) return MHD_NO;
      } else {
        ex->body.append(upload_data, *upload_size);
      }
      *upload_size = 0;
      return MHD_YES;
    }
    switch (ex->phase) {
      case Phase::Receiving: {
        if (ex->too_large) return too_large(*ex);
        if (ex->busy) return busy(*ex);
        ex->phase = Phase::Working;
        if (auto* d = deadline_of(connection)) d->clear();
        MHD_suspend_connection(connection);
        if (!workers->submit([this, ex] { work(ex); })) {
          ex->finish(error_of({ProxyError::Kind::Unavailable, "the proxy is stopping"}));
        }
        return MHD_YES;
      }
      case Phase::Working: {
        std::optional<Answer> a;
        {
          std::lock_guard lock(ex->mutex);
          a = std::move(ex->answer);
          ex->answer.reset();
        }
        if (!a) return MHD_YES;
        return queue(*ex, std::move(*a));
      }
      case Phase::Answered:
        return MHD_YES;
    }
    return MHD_YES;
  }

  MHD_Result busy(Exchange& ex) {
    ex.busy = true;
    ex.share.release();
    return queue(ex, error_of({ProxyError::Kind::Unavailable, "busy, try again shortly"}));
  }

  MHD_Result too_large(Exchange& ex) {
    Json body = Json::object();
    body["error"] = "payload_too_large";
    body["message"] = "the request body is larger than this proxy accepts (" +
                      std::to_string(ex.body_limit / 1024) + " KiB)";
    return queue(ex, json_answer(413, body));
  }
};

void BufferedSink::on_end(std::optional<std::string> failure) {
  if (failure) {
    server_->log_failure("upstream call failed", too_large_ ? "answer too large" : *failure);
    ex_->finish(plain_error(502, "bad_gateway", "the upstream service did not answer properly"));
    return;
  }
  ex_->finish(std::move(answer_));
}

void StreamSink::on_end(std::optional<std::string> failure) {
  if (failure && !failure->starts_with("abandoned")) {
    server_->log_failure("upstream stream failed", *failure);
  }
  if (!started_) {
    ex_->finish(plain_error(502, "bad_gateway", "the upstream service did not answer properly"));
    return;
  }
  std::lock_guard lock(stream_->mutex);
  stream_->done = true;
  stream_->failed = failure.has_value();
  stream_->wake();
}

MHD_Result access_handler(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char* /*version*/, const char* upload_data,
                          size_t* upload_size, void** context) {
  return static_cast<Server*>(cls)->on_request(connection, url, method, upload_data, upload_size,
                                               context);
}

void request_completed(void* cls, MHD_Connection* connection, void** context,
                       MHD_RequestTerminationCode /*why*/) {
  auto* server = static_cast<Server*>(cls);
  auto* ex = static_cast<Exchange*>(*context);
  // The next request on a kept-alive connection has a new head limit to arrive in.
  server->request_ended(connection, ex != nullptr && ex->signed_in);
  if (ex == nullptr) return;
  server->log_request(*ex);
  delete ex;
  *context = nullptr;
  server->leave_flight();
}

void connection_changed(void* cls, MHD_Connection* connection, void** socket_context,
                        MHD_ConnectionNotificationCode code) {
  static_cast<Server*>(cls)->on_connection(connection, socket_context, code);
}

}  // namespace

struct ProxyServer::Impl {
  Server server;
};

ProxyServer::ProxyServer(AccountHooks accounts, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->server.accounts = std::move(accounts);
  impl_->server.options = std::move(options);
}

ProxyServer::~ProxyServer() {
  stop();
}

Expected<int, std::string> ProxyServer::start() {
  Server& s = impl_->server;
  if (s.daemon != nullptr) return Unexpected{std::string("already started")};
  const auto& o = s.options;
  sockaddr_storage address{};
  // MHD_USE_ITC (also implied by suspend/resume) lets shutdown() quiesce the daemon.
  unsigned int flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
  if (o.listen_socket >= 0) {
    // Served as given; the address below stays unused.
  } else if (o.listen.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET6, o.listen.c_str(), &a6->sin6_addr) != 1) {
      return Unexpected{"not an IP address: " + o.listen};
    }
    flags |= MHD_USE_IPv6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.listen.c_str(), &a4->sin_addr) != 1) {
      return Unexpected{"not an IP address: " + o.listen};
    }
  }
  s.workers = std::make_unique<Workers>(std::max<std::size_t>(1, o.workers));
  s.budget = std::make_unique<BodyBudget>(o.limits.max_buffered_bytes);
  LoginGuardRules per_account;
  per_account.free_failures = o.limits.account_failures;
  LoginGuardRules per_address;
  per_address.free_failures = o.limits.address_failures;
  s.account_guard = std::make_unique<LoginGuard>(per_account);
  s.address_guard = std::make_unique<LoginGuard>(per_address);
  if (o.upstream.configured()) s.relay = std::make_unique<Relay>(o.upstream);
  // The connection's memory pool holds the request line and headers (the body passes through in
  // pieces); a request whose headers do not fit is refused by libmicrohttpd itself.
  const std::size_t pool = o.limits.max_header_bytes + 4096;
  // Where to listen, as an option array so that one call serves both ways.
  const bool given = o.listen_socket >= 0;
  MHD_OptionItem where[] = {given
                                ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, o.listen_socket, nullptr}
                                : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0, &address},
                            MHD_OptionItem{MHD_OPTION_END, 0, nullptr}};
  s.daemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(given ? 0 : o.port), nullptr, nullptr, access_handler, &s,
      MHD_OPTION_ARRAY, where, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(o.limits.max_connections), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned int>(o.limits.io_timeout.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      pool, MHD_OPTION_NOTIFY_COMPLETED, request_completed, &s, MHD_OPTION_NOTIFY_CONNECTION,
      connection_changed, &s, MHD_OPTION_END);
  if (s.daemon == nullptr) {
    const int err = errno;
    s.relay.reset();
    s.workers.reset();
    const std::string place =
        given ? std::string("the given socket") : o.listen + ":" + std::to_string(o.port);
    return Unexpected{"cannot listen on " + place +
                      (err != 0 ? std::string(": ") + std::strerror(err) : std::string())};
  }
  s.sweeper_stopping = false;
  s.draining = false;
  s.sweeper = std::thread([&s] { s.sweep(); });
  if (given) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? static_cast<int>(info->port) : o.port;
}

void ProxyServer::stop() {
  Server& s = impl_->server;
  if (s.daemon == nullptr) return;
  // Account work in progress finishes and resumes its connections; then every upstream call
  // still running ends, resuming the connections waiting for it; only then may the daemon stop,
  // since stopping it with connections suspended is not allowed.
  s.workers->stop();
  s.relay.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(s.deadlines_mutex);
    s.sweeper_stopping = true;
  }
  s.sweeper_wake.notify_all();
  s.sweeper.join();
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  s.workers.reset();
}

bool ProxyServer::shutdown(std::chrono::milliseconds grace) {
  Server& s = impl_->server;
  if (s.daemon == nullptr) return true;
  s.draining = true;
  // The listening socket is handed back and closed: new connections are refused at once, so that
  // a load balancer moves on to another instance, while the connections already open go on.
  const MHD_socket listener = MHD_quiesce_daemon(s.daemon);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
  bool finished = false;
  {
    std::unique_lock lock(s.flight_mutex);
    finished = s.flight_done.wait_for(lock, grace, [&s] { return s.in_flight == 0; });
  }
  stop();
  return finished;
}

}  // namespace pebblet::proxy
