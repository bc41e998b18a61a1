#include <curl/curl.h>

#include <algorithm>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <variant>

#include "build_settings.hpp"
#include "core/utf8.hpp"
#include "net/http.hpp"

namespace pebblet {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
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
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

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

// Where the answer's body goes. Megabyte bodies (synthesised speech) would otherwise grow the
// string by doubling, copying and faulting in fresh pages at every step.
struct BodySink {
  std::string& body;
  CURL* easy;
  bool sized = false;
};

// The most reserved up front on the answer's word alone; a larger body still grows as it arrives.
constexpr curl_off_t kMaxReserve = curl_off_t{64} << 20;

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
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
    sink.body.append(data, size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace

// Connections, DNS answers and TLS sessions are shared by every transfer of the process. libcurl
// asks for a lock per kind of shared data, so each kind gets its own mutex and transfers that
// touch different kinds never wait on each other.
struct HttpClient::Shared {
  ShareHandle share;
  CURLcode init_result = CURLE_OK;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
  shared_->init_result = global_init();
  if (shared_->init_result != CURLE_OK) return;
  shared_->share.reset(curl_share_init());
  CURLSH* share = shared_->share.get();
  if (share == nullptr) return;
  bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_USERDATA, shared_.get()) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  // Without sharing every call still works, only without reuse between calls.
  if (!ok) shared_->share.reset();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::post(const HttpRequest& request) const {
  if (shared_->init_result != CURLE_OK) {
    return fail(QuilloError::http(curl_easy_strerror(shared_->init_result)));
  }

  // Credentials are checked before anything is built, so a bad one never reaches the wire.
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

  EasyHandle easy{curl_easy_init()};
  if (!easy) return fail(QuilloError::http(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* e = easy.get();

  auto url = with_query(e, request);
  if (!url) return fail(url.error());

  HeaderList headers;
  MimeHandle mime;
  HttpResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string user_agent = std::string("pebblet/") + build::kVersion;

  // Any failure while setting up is reported like a failed transfer.
  CURLcode code = CURLE_OK;
  auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  auto add_header = [&](const std::string& line) {
    if (code == CURLE_OK && !append_header(headers, line)) code = CURLE_OUT_OF_MEMORY;
  };

  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  if (shared_->share) set(curl_easy_setopt(e, CURLOPT_SHARE, shared_->share.get()));
  set(curl_easy_setopt(e, CURLOPT_URL, url->c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str()));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &append_body));
  BodySink sink{response.body, e};
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink));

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
    // The request outlives the transfer, so libcurl may read the text in place.
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(json->text.size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, json->text.data()));
    add_header("Content-Type: application/json");
  } else if (const auto* form = std::get_if<MultipartBody>(&request.body)) {
    mime.reset(curl_mime_init(e));
    if (!mime) set(CURLE_OUT_OF_MEMORY);
    for (const auto& field : form->fields) {
      if (code != CURLE_OK) break;
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr) {
        set(CURLE_OUT_OF_MEMORY);
        break;
      }
      set(curl_mime_name(part, field.name.c_str()));
      set(curl_mime_data(part, field.data.data(), field.data.size()));
      if (field.file_name) set(curl_mime_filename(part, field.file_name->c_str()));
      if (field.content_type) set(curl_mime_type(part, field.content_type->c_str()));
    }
    if (mime) set(curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get()));
  }

  std::string_view secret;
  std::string_view secret2;
  if (const auto* bearer = std::get_if<BearerAuth>(&request.auth)) {
    add_header("Authorization: Bearer " + bearer->token);
    secret = bearer->token;
  } else if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
    set(curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
    set(curl_easy_setopt(e, CURLOPT_USERNAME, basic->user.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PASSWORD, basic->password.c_str()));
    secret = basic->user;
    secret2 = basic->password;
  }
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));

  if (code == CURLE_OK) code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    // libcurl's detail names hosts and protocols, not credentials; should one ever show up
    // there, the detail is dropped rather than risk showing it.
    auto holds = [&](std::string_view s) {
      return !s.empty() && std::string_view(error_buffer).find(s) != std::string_view::npos;
    };
    if (holds(secret) || holds(secret2)) error_buffer[0] = '\0';
    return fail(QuilloError::http(curl_error_text(code, error_buffer)));
  }

  // Cannot fail after a completed transfer; a missing code would stay 0.
  (void)curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string HttpResponse::text() const {
  return to_utf8_lossy(body);
}

QuilloError refused(const HttpResponse& response) {
  const std::string text = response.text();
  return QuilloError::http_status(static_cast<std::uint16_t>(response.status),
                                  std::string(first_scalars(text, 1200)));
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace pebblet
