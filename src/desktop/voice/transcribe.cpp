#include "voice/transcribe.hpp"

#include <array>
#include <utility>

#include "account/error_kinds.hpp"
#include "core/base64.hpp"
#include "core/error_codes.hpp"
#include "core/utf8.hpp"

namespace pebblet {

std::string_view mime_essence(std::string_view mime_type) {
  return trim_white_space(mime_type.substr(0, mime_type.find(';')));
}

Result<std::string> extension_from_mime(std::string_view mime_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kExtensions{{
      {"audio/webm", "webm"},
      {"audio/ogg", "ogg"},
      {"audio/wav", "wav"},
      {"audio/mpeg", "mp3"},
      {"audio/mp4", "m4a"},
      {"audio/x-m4a", "m4a"},
  }};
  const auto essence = mime_essence(mime_type);
  for (const auto& [type, extension] : kExtensions) {
    if (essence == type) return std::string(extension);
  }
  return fail(QuilloError::unsupported_mime(std::string(essence)));
}

namespace {

// Built by a plain function: GCC 12 destroys braced temporaries in a coroutine body twice.
HttpRequest upload_call(const std::string& base_url, const std::string& model, std::string audio,
                        const std::string& extension, const std::string& mime_type,
                        const ProxyCredentials& credentials) {
  HttpRequest upload;
  upload.url = without_trailing_slashes(base_url) + "/v1/audio/transcriptions";
  upload.body = MultipartBody{{
      FormField{.name = "model", .data = model, .file_name = {}, .content_type = {}},
      FormField{.name = "file",
                .data = std::move(audio),
                .file_name = "audio." + extension,
                .content_type = std::string(mime_essence(mime_type))},
      FormField{.name = "response_format", .data = "text", .file_name = {}, .content_type = {}},
  }};
  upload.auth = BasicAuth{credentials.account_id, credentials.password};
  upload.limits = kTranscriptionLimits;
  return upload;
}

}  // namespace

Task<Result<std::string>> transcribe_openai(const HttpClient& http, std::string base_url,
                                            std::string model, std::string audio_base64,
                                            std::string mime_type,
                                            std::optional<ProxyCredentials> credentials) {
  auto audio = base64_decode(audio_base64);
  if (!audio) co_return fail(QuilloError::unsupported_mime("invalid base64"));
  auto extension = extension_from_mime(mime_type);
  if (!extension) co_return fail(std::move(extension).error());
  // Checked only now so that a bad recording is reported as such even without an account.
  if (!credentials) {
    co_return fail(
        QuilloError::http_status(401, "missing proxy credentials").with_code(codes::kAuthRequired));
  }

  HttpRequest upload =
      upload_call(base_url, model, std::move(*audio), *extension, mime_type, *credentials);
  auto response = co_await http.send(std::move(upload));
  if (!response) co_return fail(proxy_failure(std::move(response).error()));
  if (!response->success()) co_return fail(proxy_failure(refused(*response)));
  // The transcript becomes the user's message, sent to the model and stored: an answer that
  // repeats the account's credentials (an echoing server) must not.
  if (response->secrets.found_in(response->body)) {
    co_return fail(QuilloError::http(
        "error decoding response body: the answer repeated the request's credentials"));
  }
  co_return std::string(trim_white_space(response->text()));
}

}  // namespace pebblet
