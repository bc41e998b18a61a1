#pragma once

// The host's HTTP client: one shared client for the whole process (connections, DNS answers and
// TLS sessions are reused between calls), one transfer per call, safe to use from many threads at
// once. Calls set no time limit of their own and are never retried.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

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
};

struct HttpResponse {
  long status = 0;
  std::string body;  // the bytes as received

  bool success() const { return status >= 200 && status <= 299; }
  // The body as text: malformed UTF-8 is replaced, never refused.
  std::string text() const;
};

// The error a refused answer (status outside 200..299) becomes: the status and the first 1200
// scalar values of the body read as text.
QuilloError refused(const HttpResponse& response);

// Every trailing "/" removed, so that a path can be appended.
std::string without_trailing_slashes(std::string url);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `request`, following up to 10 redirects (http and https only). Fails with
  // QuilloError::http ("http error: ...", libcurl's own words and the detail of its error buffer)
  // when the request cannot be built or sent; any status, 2xx or not, is a response. Credentials
  // that cannot be sent intact (a bearer token that is not a valid header value, a NUL in the
  // Basic user or password, a ":" in the Basic user) fail before anything is sent.
  Result<HttpResponse> post(const HttpRequest& request) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace pebblet
