#include <curl/curl.h>

#include <algorithm>

#include <array>
#include <cctype>
#include <climits>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>

#include "build_settings.hpp"
#include "core/base64.hpp"
#include "core/error_codes.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "net/http.hpp"

namespace pebblet {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct CurlFreeDeleter {
  void operator()(char* text) const { curl_free(text); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

constexpr std::string_view kShutDown = "cancelled: the HTTP client was shut down";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kStopped = "stopped by the receiver of the answer";

// curl_global_init is not thread-safe and must run before any other libcurl call; its result is
// kept so that every later call can report a failed start.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

std::string curl_error_text(CURLcode code, const char* detail_buffer) {
  std::string text = curl_easy_strerror(code);
  std::string_view detail = detail_buffer != nullptr ? detail_buffer : "";
  // Some versions end the buffer with a newline.
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
    detail.remove_suffix(1);
  }
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return text;
}

// A header value must not carry a line break or any other control character but tab: a CR or LF
// would end the header early and let the rest of the value pose as headers of its own.
bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// What can be found wrong with a request without sending it: it then fails at once, on the
// caller's thread, and nothing reaches the wire.
Status check_request(const HttpRequest& request) {
  if (const auto* bearer = std::get_if<BearerAuth>(&request.auth)) {
    if (!is_valid_header_value(bearer->token)) {
      return fail(QuilloError::http("the bearer token is not a valid header value"));
    }
  } else if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
    // libcurl takes both as C strings: a NUL would silently cut them short.
    if (basic->user.find('\0') != std::string::npos ||
        basic->password.find('\0') != std::string::npos) {
      return fail(QuilloError::http("the basic auth user or password contains a NUL character"));
    }
    // The server splits "user:password" at the first colon, so a colon in the user would move
    // the rest of it into the password.
    if (basic->user.find(':') != std::string::npos) {
      return fail(QuilloError::http("the basic auth user contains a colon"));
    }
  }

  if (const auto* form = std::get_if<MultipartBody>(&request.body)) {
    for (const auto& field : form->fields) {
      // Names reach libcurl as C strings (it escapes quotes and line breaks in them itself); the
      // content type becomes a part header line of its own.
      if (field.name.find('\0') != std::string::npos ||
          (field.file_name && field.file_name->find('\0') != std::string::npos)) {
        return fail(QuilloError::http("a form field name or file name contains a NUL character"));
      }
      if (field.content_type && !is_valid_header_value(*field.content_type)) {
        return fail(QuilloError::http("a form field content type is not a valid header value"));
      }
    }
  }

  // A call without a connect or idle limit could wait forever.
  const HttpLimits& limits = request.limits;
  if (limits.connect.count() <= 0 || limits.idle.count() <= 0 || limits.total.count() < 0) {
    return fail(QuilloError::http(
        "the connect and idle time limits must be positive and the total limit not negative"));
  }
  if (limits.max_answer_bytes == 0) {
    return fail(QuilloError::http("the answer size limit must be positive"));
  }
  return {};
}

// Appends one item to a curl_slist owned by `list`; false when out of memory.
bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // `grown` now owns the old items
  list.reset(grown);
  return true;
}

// Each name and value percent-encoded by curl_easy_escape: every byte except the RFC 3986
// unreserved characters (A-Z a-z 0-9 - . _ ~) becomes %XX, a space therefore %20 (never "+").
Result<std::string> with_query(CURL* easy, const HttpRequest& request) {
  std::string url = request.url;
  if (request.query.empty()) return url;
  // The query goes before any fragment.
  std::string fragment;
  if (const auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  auto escape = [easy](const std::string& text) -> Result<std::string> {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
      return fail(QuilloError::http("query parameter too long"));
    }
    CurlText escaped{curl_easy_escape(easy, text.data(), static_cast<int>(text.size()))};
    if (!escaped) return fail(QuilloError::http(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    return std::string(escaped.get());
  };
  char separator = '?';
  if (const auto question = url.find('?'); question != std::string::npos) {
    // An existing query is kept; a URL already ending in "?" or "&" needs no separator.
    separator = (url.back() == '?' || url.back() == '&') ? '\0' : '&';
  }
  for (const auto& [name, value] : request.query) {
    auto escaped_name = escape(name);
    if (!escaped_name) return fail(escaped_name.error());
    auto escaped_value = escape(value);
    if (!escaped_value) return fail(escaped_value.error());
    if (separator != '\0') url += separator;
    url += *escaped_name;
    url += '=';
    url += *escaped_value;
    separator = '&';
  }
  return url + fragment;
}

// Where the answer's body goes: to the request's receiver while the answer is a success and the
// request has one, otherwise into the response. Megabyte bodies (synthesised speech) would
// otherwise grow the string by doubling, copying and faulting in fresh pages at every step.
struct BodySink {
  std::string& body;
  CURL* easy;
  const HttpBodyReceiver* receiver = nullptr;  // the request's, when it has one
  bool sized = false;
  bool stopped = false;       // the receiver said no more (or threw)
  std::size_t max_bytes = 0;  // the request's max_answer_bytes
  std::size_t received = 0;
  bool length_checked = false;
  bool too_large = false;  // more than max_bytes came, or were announced
};

// The status of the answer whose body is arriving. Redirect answers that are followed hand no
// body to the write callback, so this is the final answer's status.
bool answer_is_success(CURL* easy) {
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  return status >= 200 && status <= 299;
}

// Hands a chunk to the receiver; false when it wants no more.
bool hand_on(BodySink& sink, std::string_view chunk) {
  const char* type = nullptr;
  if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK) type = nullptr;
  try {
    return (*sink.receiver)(type != nullptr ? std::string_view(type) : std::string_view(), chunk);
  } catch (...) {
    // The receiver runs inside libcurl's C frames, which an exception must not cross.
    return false;
  }
}

// "16 MiB", "1 KiB", "300 bytes": a size as a person reads it in an error.
std::string describe_size(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The most reserved up front on the answer's word alone; a larger body still grows as it arrives.
constexpr curl_off_t kMaxReserve = curl_off_t{64} << 20;

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t bytes = size * count;
  // Checked before anything is kept: memory never holds more than the call's bound. An answer
  // that announces too much is refused before its body arrives.
  if (!sink.length_checked) {
    sink.length_checked = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<std::uint64_t>(length) > sink.max_bytes) {
      sink.too_large = true;
    }
  }
  sink.received += bytes;
  if (sink.too_large || sink.received > sink.max_bytes) {
    sink.too_large = true;
    return 0;
  }
  if (sink.receiver != nullptr && answer_is_success(sink.easy)) {
    if (bytes == 0) return 0;
    if (sink.stopped || !hand_on(sink, std::string_view(data, bytes))) {
      // A short count makes the transfer fail with CURLE_WRITE_ERROR.
      sink.stopped = true;
      return 0;
    }
    return bytes;
  }
  // Exceptions must not cross libcurl's C frames; a short count makes the transfer fail with
  // CURLE_WRITE_ERROR instead.
  try {
    if (!sink.sized) {
      sink.sized = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0) {
        sink.body.reserve(static_cast<std::size_t>(std::min(length, kMaxReserve)));
      }
    }
    sink.body.append(data, bytes);
    return bytes;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

template <class Rep, class Period>
long as_long(std::chrono::duration<Rep, Period> d) {
  return static_cast<long>(std::min<Rep>(d.count(), LONG_MAX));
}

// A call handed to the network thread. `done` is called exactly once, on that thread.
struct Pending {
  HttpRequest request;
  std::function<void(Result<HttpResponse>)> done;
  std::string unix_socket = {};  // the route of the URL's origin; empty: TCP
};

// "scheme://host:port" of a URL, the host in lower case and the port always written, so that
// "HTTP://Proxy.pebblet.localhost/" and "http://proxy.pebblet.localhost:80/v1" match. Also the
// bare host. Nothing when libcurl cannot read the URL.
struct Origin {
  std::string key;
  std::string host;
};
std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  // Guessing the scheme as libcurl does for a URL without one, so that such a URL is matched too.
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&parsed](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::transform(host->begin(), host->end(), host->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (host->ends_with('.')) host->pop_back();  // "proxy.pebblet.localhost." is the same name
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Origin{*scheme + "://" + *host + ":" + *port, *host};
}

bool names_local_service(std::string_view host) {
  return host == kLocalServiceDomain ||
         (host.size() > kLocalServiceDomain.size() && host.ends_with(kLocalServiceDomain) &&
          host[host.size() - kLocalServiceDomain.size() - 1] == '.');
}

// One transfer on the network thread: the easy handle and everything libcurl reads from while it
// runs.
class Transfer {
 public:
  explicit Transfer(Pending pending) : pending_(std::move(pending)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_.get(); }
  bool cancelled() const { return pending_.request.cancel && pending_.request.cancel->cancelled(); }

  // Builds the easy handle; on failure, finish() reports the code.
  CURLcode prepare(CURLSH* share) {
    const HttpRequest& request = pending_.request;
    easy_.reset(curl_easy_init());
    if (!easy_) return CURLE_FAILED_INIT;
    CURL* e = easy_.get();
    sink_.easy = e;
    if (request.on_body) sink_.receiver = &request.on_body;
    sink_.max_bytes = request.limits.max_answer_bytes;

    auto url = with_query(e, request);
    if (!url) {
      early_error_ = url.error();
      return CURLE_URL_MALFORMAT;
    }
    const std::string user_agent = std::string("pebblet/") + build::kVersion;

    // Any failure while setting up is reported like a failed transfer.
    CURLcode code = CURLE_OK;
    auto set = [&code](CURLcode result) {
      if (code == CURLE_OK) code = result;
    };
    auto add_header = [&](const std::string& line) {
      if (code == CURLE_OK && !append_header(headers_, line)) code = CURLE_OUT_OF_MEMORY;
    };

    // String options are copied by libcurl; the request, which the body points into, lives as
    // long as the transfer.
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_.data()));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    if (share != nullptr) set(curl_easy_setopt(e, CURLOPT_SHARE, share));
    set(curl_easy_setopt(e, CURLOPT_URL, url->c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    if (pending_.unix_socket.empty()) {
      set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
      // A redirect may name a local service; libcurl would send it to a loopback TCP port.
      set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &refuse_local_service_over_tcp));
      set(curl_easy_setopt(e, CURLOPT_PREREQDATA, this));
    } else {
      // Every connection of this handle goes to the socket, a redirect's too: none is followed.
      set(curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, pending_.unix_socket.c_str()));
    }
    set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L));
    set(curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str()));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &append_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink_));

    // Idle: libcurl's low-speed check, under 1 byte per second for `idle` seconds, fails with
    // CURLE_OPERATION_TIMEDOUT like the other two limits.
    const HttpLimits& limits = request.limits;
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, as_long(limits.connect)));
    set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, as_long(limits.idle)));
    if (limits.total.count() > 0) {
      set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, as_long(limits.total)));
    }

    // libcurl would otherwise wait up to a second for "100 Continue" before sending a large body.
    add_header("Expect:");

    if (std::holds_alternative<NoBody>(request.body)) {
      set(curl_easy_setopt(e, CURLOPT_POST, 1L));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, ""));
      // A header with nothing after the colon removes libcurl's default
      // "application/x-www-form-urlencoded": an empty body has no type.
      add_header("Content-Type:");
    } else if (const auto* json = std::get_if<JsonBody>(&request.body)) {
      // libcurl reads the text in place.
      set(curl_easy_setopt(e, CURLOPT_POST, 1L));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(json->text.size())));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, json->text.data()));
      add_header("Content-Type: application/json");
    } else if (const auto* form = std::get_if<MultipartBody>(&request.body)) {
      mime_.reset(curl_mime_init(e));
      if (!mime_) set(CURLE_OUT_OF_MEMORY);
      for (const auto& field : form->fields) {
        if (code != CURLE_OK) break;
        curl_mimepart* part = curl_mime_addpart(mime_.get());
        if (part == nullptr) {
          set(CURLE_OUT_OF_MEMORY);
          break;
        }
        set(curl_mime_name(part, field.name.c_str()));
        set(curl_mime_data(part, field.data.data(), field.data.size()));
        if (field.file_name) set(curl_mime_filename(part, field.file_name->c_str()));
        if (field.content_type) set(curl_mime_type(part, field.content_type->c_str()));
      }
      if (mime_) set(curl_easy_setopt(e, CURLOPT_MIMEPOST, mime_.get()));
    }

    if (const auto* bearer = std::get_if<BearerAuth>(&request.auth)) {
      add_header("Authorization: Bearer " + bearer->token);
    } else if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
      set(curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
      set(curl_easy_setopt(e, CURLOPT_USERNAME, basic->user.c_str()));
      set(curl_easy_setopt(e, CURLOPT_PASSWORD, basic->password.c_str()));
    }
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get()));
    return code;
  }

  // Hands the outcome of the transfer (or of preparing it) to the caller.
  void finish(CURLcode code) {
    if (code != CURLE_OK) {
      if (local_service_refused_) {
        complete(fail(QuilloError::http("a redirect to a local service address was refused")));
      } else if (sink_.too_large) {
        complete(
            fail(QuilloError::http("the answer is larger than " + describe_size(sink_.max_bytes) +
                                   ", more than this call can need")));
      } else if (sink_.stopped) {
        complete(fail(QuilloError::http(std::string(kStopped))));
      } else {
        complete(fail(early_error_ ? *early_error_ : transfer_error(code)));
      }
      return;
    }
    // Cannot fail after a completed transfer; a missing code would stay 0.
    (void)curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &response_.status);
    response_.secrets = HttpSecrets(pending_.request.auth, pending_.request.secrets);
    complete(std::move(response_));
  }

  void complete(Result<HttpResponse> result) {
    auto done = std::move(pending_.done);
    done(std::move(result));
  }

 private:
  QuilloError transfer_error(CURLcode code) {
    // libcurl's detail names hosts and protocols, not credentials; should one ever show up
    // there (or the account's user name), the detail is dropped rather than risk showing it.
    const std::string_view detail(error_buffer_.data());
    const HttpSecrets secrets(pending_.request.auth, pending_.request.secrets);
    bool shows_secret = secrets.found_in(detail);
    if (const auto* basic = std::get_if<BasicAuth>(&pending_.request.auth)) {
      shows_secret = shows_secret ||
                     (!basic->user.empty() && detail.find(basic->user) != std::string_view::npos);
    }
    if (shows_secret) error_buffer_[0] = '\0';
    QuilloError error = QuilloError::http(curl_error_text(code, error_buffer_.data()));
    // The server was never reached: the caller tells the user which service is not there.
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
        code == CURLE_COULDNT_RESOLVE_PROXY) {
      return std::move(error).with_code(codes::kConnectFailed);
    }
    return error;
  }

  Pending pending_;
  EasyHandle easy_;
  HeaderList headers_;
  MimeHandle mime_;
  HttpResponse response_;
  BodySink sink_{response_.body, nullptr};
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::optional<QuilloError> early_error_;  // an error found before libcurl had a say
  bool local_service_refused_ = false;

  // Called by libcurl once connected, before each request goes out (the first and every
  // redirect's): a request over TCP to a local service's name is stopped before any byte of it is
  // sent. libcurl answers names under "localhost" itself with the loopback address.
  static int refuse_local_service_over_tcp(void* self, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(self);
    const char* url = nullptr;
    if (curl_easy_getinfo(transfer->easy(), CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK ||
        url == nullptr) {
      return CURL_PREREQFUNC_OK;
    }
    const auto origin = origin_of(url);
    if (origin && names_local_service(origin->host)) {
      transfer->local_service_refused_ = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
};

}  // namespace

// Wakes a client's network thread for an HttpCancel, for as long as the client's multi handle
// lives: the client clears `multi` (under the lock) before freeing the handle, so a late cancel
// wakes nothing instead of touching freed memory.
struct detail::HttpWakeup {
  void wake() {
    std::lock_guard lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void close() {
    std::lock_guard lock(mutex);
    multi = nullptr;
  }

  std::mutex mutex;
  CURLM* multi = nullptr;
};

void detail::watch(HttpCancel& cancel, const std::shared_ptr<HttpWakeup>& wakeup) {
  std::lock_guard lock(cancel.mutex_);
  std::erase_if(cancel.wakeups_, [](const std::weak_ptr<HttpWakeup>& w) { return w.expired(); });
  for (const auto& known : cancel.wakeups_) {
    if (known.lock() == wakeup) return;
  }
  cancel.wakeups_.push_back(wakeup);
}

void HttpCancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  // Woken outside the lock, which guards only the list.
  std::vector<std::shared_ptr<detail::HttpWakeup>> to_wake;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : wakeups_) {
      if (auto wakeup = w.lock()) to_wake.push_back(std::move(wakeup));
    }
  }
  for (const auto& wakeup : to_wake) wakeup->wake();
}

// The network thread and what it owns. Every libcurl handle is used on that thread alone, so the
// share needs no locks. Callers only append to `incoming` and wake the thread.
struct HttpClient::Engine {
  explicit Engine(Executor resume) : resume_on(std::move(resume)) {
    init_result = global_init();
    if (init_result != CURLE_OK) return;
    multi.reset(curl_multi_init());
    if (!multi) {
      init_result = CURLE_FAILED_INIT;
      return;
    }
    // The multi handle pools connections for all its transfers; the share adds DNS answers and
    // TLS sessions. Without a share every call still works, only with fresh lookups and
    // handshakes.
    share.reset(curl_share_init());
    if (share &&
        (curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
         curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
             CURLSHE_OK)) {
      share.reset();
    }
    wakeup->multi = multi.get();
    thread = std::thread([this] { run(); });
    network_thread = thread.get_id();
  }

  ~Engine() {
    shutdown();
    // Before the multi handle goes: an HttpCancel that outlives the client must not wake it.
    wakeup->close();
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi.get());
    // From the network thread itself (a coroutine continued there), the loop ends after this
    // round, and the destructor joins it.
    if (on_network_thread()) return;
    std::call_once(joined, [this] {
      if (thread.joinable()) thread.join();
    });
  }

  // Queues a call for the network thread, or gives the error that keeps it from running.
  std::optional<QuilloError> submit(Pending&& pending) {
    if (init_result != CURLE_OK) return QuilloError::http(curl_easy_strerror(init_result));
    // Watched before it is queued: a cancel from now on wakes the loop, which then finds it
    // either still queued (and refuses to begin it) or running (and ends it).
    if (pending.request.cancel) detail::watch(*pending.request.cancel, wakeup);
    {
      std::lock_guard lock(mutex);
      if (stopping) return QuilloError::http(std::string(kShutDown));
      incoming.push_back(std::move(pending));
    }
    curl_multi_wakeup(multi.get());
    return std::nullopt;
  }

  bool on_network_thread() const { return std::this_thread::get_id() == network_thread; }

  void run() {
    for (;;) {
      std::deque<Pending> arrived;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        arrived.swap(incoming);
        stop = stopping;
      }
      for (auto& pending : arrived) {
        if (stop) {
          pending.done(fail(QuilloError::http(std::string(kShutDown))));
        } else {
          begin(std::move(pending));
        }
      }
      if (stop) break;
      end_cancelled();

      int running = 0;
      CURLMcode mcode = curl_multi_perform(multi.get(), &running);
      collect_finished();
      // Waits for socket activity, libcurl's next timer (time limits included) or a wake-up.
      if (mcode == CURLM_OK) mcode = curl_multi_poll(multi.get(), nullptr, 0, 10'000, nullptr);
      if (mcode != CURLM_OK) end_all(QuilloError::http(curl_multi_strerror(mcode)));
    }
    end_all(QuilloError::http(std::string(kShutDown)));
  }

  void begin(Pending&& pending) {
    if (pending.request.cancel && pending.request.cancel->cancelled()) {
      pending.done(fail(QuilloError::http(std::string(kCancelled))));
      return;
    }
    auto transfer = std::make_unique<Transfer>(std::move(pending));
    const CURLcode code = transfer->prepare(share.get());
    if (code == CURLE_OK) {
      const CURLMcode added = curl_multi_add_handle(multi.get(), transfer->easy());
      if (added != CURLM_OK) {
        transfer->complete(fail(QuilloError::http(curl_multi_strerror(added))));
        return;
      }
      CURL* easy = transfer->easy();
      running_transfers.emplace(easy, std::move(transfer));
      return;
    }
    transfer->finish(code);
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = running_transfers.find(message->easy_handle);
      if (found == running_transfers.end()) continue;
      const CURLcode code = message->data.result;  // `message` is invalid after removing
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      running_transfers.erase(found);
      curl_multi_remove_handle(multi.get(), transfer->easy());
      transfer->finish(code);
    }
  }

  // Ends the running transfers whose calls were cancelled. Taking a transfer off before it ended
  // closes its connection (libcurl cannot reuse one with an answer half read), so the server
  // sees the client leave.
  void end_cancelled() {
    for (auto it = running_transfers.begin(); it != running_transfers.end();) {
      if (!it->second->cancelled()) {
        ++it;
        continue;
      }
      std::unique_ptr<Transfer> transfer = std::move(it->second);
      it = running_transfers.erase(it);
      curl_multi_remove_handle(multi.get(), transfer->easy());
      transfer->complete(fail(QuilloError::http(std::string(kCancelled))));
    }
  }

  // Ends every running transfer with `error`.
  void end_all(const QuilloError& error) {
    auto ending = std::move(running_transfers);
    running_transfers.clear();
    for (auto& [easy, transfer] : ending) {
      curl_multi_remove_handle(multi.get(), easy);
      transfer->complete(fail(error));
    }
  }

  Executor resume_on;
  CURLcode init_result = CURLE_OK;
  // Declared before the multi handle, so that it is freed after it.
  ShareHandle share;
  MultiHandle multi;
  std::shared_ptr<detail::HttpWakeup> wakeup = std::make_shared<detail::HttpWakeup>();
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_transfers;  // network thread only

  std::mutex mutex;
  std::deque<Pending> incoming;
  bool stopping = false;

  std::mutex routes_mutex;
  std::unordered_map<std::string, std::string> routes;  // origin key -> socket path

  // The socket for `url` ("" for TCP), or why the call may not go anywhere.
  Result<std::string> route_for(const std::string& url) {
    const auto origin = origin_of(url);
    // An unreadable URL is left to libcurl, which says what is wrong with it.
    if (!origin) return std::string();
    {
      std::lock_guard lock(routes_mutex);
      if (const auto it = routes.find(origin->key); it != routes.end()) return it->second;
    }
    if (names_local_service(origin->host)) {
      return fail(QuilloError::http("no local service answers for " + origin->key));
    }
    return std::string();
  }

  std::thread thread;  // started once everything above is ready, joined before any of it goes
  std::thread::id network_thread;  // set once, as the thread starts
  std::once_flag joined;
};

// Awaits one transfer: the coroutine is suspended until the network thread ends it, then
// continues through the client's executor (or, for post(), right on the network thread).
struct HttpClient::Exchange {
  Engine& engine;
  HttpRequest request;
  bool resume_inline;
  Result<HttpResponse> result = {};
  std::string unix_socket = {};

  bool await_ready() {
    auto checked = check_request(request);
    if (!checked) {
      result = fail(std::move(checked).error());
      return true;
    }
    auto route = engine.route_for(request.url);
    if (!route) {
      result = fail(std::move(route).error());
      return true;
    }
    unix_socket = std::move(*route);
    if (request.cancel && request.cancel->cancelled()) {
      result = fail(QuilloError::http(std::string(kCancelled)));
      return true;
    }
    return false;
  }

  bool await_suspend(std::coroutine_handle<> awaiting) {
    // Once submitted, the transfer may end and the coroutine continue, and this object with it,
    // before submit() returns: nothing here is touched after it.
    Engine& e = engine;
    const Executor* resume_on = (resume_inline || !engine.resume_on) ? nullptr : &engine.resume_on;
    auto refusal = e.submit({std::move(request),
                             [this, awaiting, resume_on](auto answer) {
                               result = std::move(answer);
                               if (resume_on != nullptr) {
                                 (*resume_on)([awaiting] { awaiting.resume(); });
                               } else {
                                 awaiting.resume();
                               }
                             },
                             std::move(unix_socket)});
    if (!refusal) return true;
    result = fail(std::move(*refusal));
    return false;
  }

  Result<HttpResponse> await_resume() { return std::move(result); }
};

HttpClient::HttpClient(Executor resume_on)
    : engine_(std::make_unique<Engine>(std::move(resume_on))) {}

HttpClient::~HttpClient() = default;

void HttpClient::shutdown() {
  engine_->shutdown();
}

void HttpClient::route_to_unix_socket(std::string_view base_url, std::string socket_path) {
  const auto origin = origin_of(std::string(base_url));
  // A base URL that cannot be read routes nothing; a call to it fails in libcurl or, under
  // the local service domain, for want of a route.
  if (!origin) return;
  std::lock_guard lock(engine_->routes_mutex);
  engine_->routes[origin->key] = std::move(socket_path);
}

Task<Result<HttpResponse>> HttpClient::exchange(HttpRequest request, bool resume_inline) const {
  // A named awaiter: GCC 12 destroys the members of a braced temporary inside a co_await twice.
  Exchange call{*engine_, std::move(request), resume_inline};
  co_return co_await call;
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  return exchange(std::move(request), false);
}

Result<HttpResponse> HttpClient::post(const HttpRequest& request) const {
  // The network thread would wait for itself.
  if (engine_->on_network_thread()) {
    return fail(QuilloError::http("post() cannot wait on the HTTP client's own network thread"));
  }
  return sync_wait(exchange(request, true));
}

HttpSecrets::HttpSecrets(const HttpAuth& auth, const std::vector<std::string>& more) {
  std::vector<std::string> secrets;
  if (const auto* bearer = std::get_if<BearerAuth>(&auth)) {
    secrets.push_back(bearer->token);
  } else if (const auto* basic = std::get_if<BasicAuth>(&auth)) {
    secrets.push_back(base64_encode(basic->user + ":" + basic->password));
    secrets.push_back(basic->password);
  }
  secrets.insert(secrets.end(), more.begin(), more.end());
  // Bodies are also matched after being read as text, where malformed UTF-8 became U+FFFD.
  const std::size_t sent = secrets.size();
  for (std::size_t i = 0; i < sent; ++i) {
    std::string lossy = to_utf8_lossy(secrets[i]);
    if (lossy != secrets[i]) secrets.push_back(std::move(lossy));
  }
  scan_ = SecretScan(secrets);
}

bool HttpSecrets::found_in(std::string_view text) const {
  return scan_.found_in(text);
}

std::string HttpSecrets::redact(std::string_view text) const {
  return scan_.redact(text);
}

std::string HttpResponse::text() const {
  return to_utf8_lossy(body);
}

namespace {

// The standard reason phrase of the statuses a service commonly refuses with.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

}  // namespace

QuilloError refused(const HttpResponse& response) {
  const auto status = static_cast<std::uint16_t>(response.status);
  if (response.secrets.found_in(response.body)) {
    return QuilloError::http_status(
        status, std::string(reason_phrase(response.status)) +
                    " (the answer repeated the request's credentials and is not shown)");
  }
  return QuilloError::http_status(status, std::string(first_scalars(response.text(), 1200)));
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace pebblet
