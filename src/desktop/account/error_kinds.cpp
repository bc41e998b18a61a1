#include "account/error_kinds.hpp"

#include "core/error_codes.hpp"
#include "core/json.hpp"

namespace pebblet {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The parts of an error body that matter. The proxy answers {"error": "<name>", "message": ...};
// an OpenAI-compatible service {"error": {"message": ..., "code": ...}}.
struct ErrorBody {
  bool upstream = false;  // the error is an object: the model service's own answer
  std::string name;       // the proxy's error name, or the service's error code
  std::string message;
};

std::string string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ErrorBody read_error_body(std::string_view body) {
  ErrorBody out;
  const auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return out;
  const Json& json = *parsed;
  const auto error = json.find("error");
  if (error == json.end()) return out;
  if (error->is_string()) {
    out.name = error->get<std::string>();
    out.message = string_member(json, "message");
  } else if (error->is_object()) {
    out.upstream = true;
    out.name = string_member(*error, "code");
    out.message = string_member(*error, "message");
  }
  return out;
}

bool names_unknown_model(const ErrorBody& error) {
  if (error.name == "model_not_found") return true;
  return contains(error.message, "model") &&
         (contains(error.message, "not found") || contains(error.message, "does not exist") ||
          contains(error.message, "invalid model"));
}

}  // namespace

std::string code_for_answer(int status, std::string_view body) {
  const ErrorBody error = read_error_body(body);
  switch (status) {
    case 400:
      if (error.name == "validation_error") {
        if (contains(error.message, "password must be at least")) return codes::kPasswordTooShort;
        if (contains(error.message, "e-mail address") || contains(error.message, "mail server")) {
          return codes::kEmailInvalid;
        }
        return {};
      }
      return error.upstream && names_unknown_model(error) ? codes::kModelUnknown : "";
    case 401:
    case 403:
      // The proxy's own refusal is a plain name; the model service's is an object.
      if (error.upstream) return codes::kModelKeyRefused;
      return status == 401 ? codes::kAuthRequired : "";
    case 404:
      return error.upstream && names_unknown_model(error) ? codes::kModelUnknown : "";
    case 409:
      return codes::kAccountExists;
    case 429:
      if (error.upstream) return codes::kModelBusy;
      if (error.name == "Daily limit exceeded") return codes::kDailyLimit;
      return error.name == "too_many_requests" ? codes::kTooSoon : "";
    case 502:
      return error.name == "bad_gateway" ? codes::kModelUnreachable : "";
    case 503:
      if (error.name == "service_unavailable" &&
          contains(error.message, "No upstream chat service is configured")) {
        return codes::kNoModelService;
      }
      return {};
    default:
      return {};
  }
}

QuilloError proxy_failure(QuilloError error) {
  if (error.code() == codes::kConnectFailed)
    return std::move(error).with_code(codes::kProxyUnreachable);
  if (error.kind() == QuilloError::Kind::HttpStatus) {
    std::string code = code_for_answer(error.status(), error.text());
    return std::move(error).with_code(std::move(code));
  }
  return error;
}

QuilloError model_failure(QuilloError error) {
  if (error.code() == codes::kConnectFailed)
    return std::move(error).with_code(codes::kModelUnreachable);
  if (error.kind() == QuilloError::Kind::HttpStatus) {
    // Nothing but the service stands between: any refusal of the caller is the key's.
    const auto status = error.status();
    std::string code = status == 401 || status == 403 ? std::string(codes::kModelKeyRefused)
                                                      : code_for_answer(status, error.text());
    return std::move(error).with_code(std::move(code));
  }
  return error;
}

}  // namespace pebblet
