#include "chat/openai_compat.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "account/proxy_auth.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

// A float written the way a reader expects to see it: the shortest decimal text that reads back as
// the same float, carried in a double that prints that same text.
Json float_to_json(float value) {
  if (!std::isfinite(value)) return nullptr;  // JSON has no NaN or infinity
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double wide = 0;
  std::from_chars(text, written.ptr, wide);
  return wide;
}

Expected<ChatMessage, std::string> read_message(const Json& value) {
  if (auto ok = expect_record(value, "ChatMessage"); !ok) return Unexpected{ok.error()};
  auto role = read_field(value, "role", read_string);
  if (!role) return Unexpected{std::move(role).error()};
  auto content = read_field(value, "content", read_string);
  if (!content) return Unexpected{std::move(content).error()};
  return ChatMessage{std::move(*role), std::move(*content)};
}

Expected<Choice, std::string> read_choice(const Json& value) {
  if (auto ok = expect_record(value, "Choice"); !ok) return Unexpected{ok.error()};
  auto message = read_field(value, "message", read_message);
  if (!message) return Unexpected{std::move(message).error()};
  return Choice{std::move(*message)};
}

Expected<std::vector<Choice>, std::string> read_choices(const Json& value) {
  if (!value.is_array()) {
    return Unexpected{"invalid type: " + describe_json(value) + ", expected a sequence"};
  }
  std::vector<Choice> choices;
  choices.reserve(value.size());
  for (const auto& item : value) {
    auto choice = read_choice(item);
    if (!choice) return Unexpected{std::move(choice).error()};
    choices.push_back(std::move(*choice));
  }
  return choices;
}

// The Grok key from the environment, when set and readable as text.
std::string xai_api_key_from_env() {
  const char* value = std::getenv("XAI_API_KEY");
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return value;
}

}  // namespace

Json chat_request_to_json(const ChatCompletionsRequest& request) {
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    Json item = Json::object();
    item["role"] = message.role;
    item["content"] = message.content;
    messages.push_back(std::move(item));
  }
  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  if (request.temperature) body["temperature"] = float_to_json(*request.temperature);
  return body;
}

Expected<ChatCompletionsResponse, std::string> parse_chat_response(std::string_view body) {
  auto json = parse_json_strict(body);
  if (!json) return Unexpected{std::move(json).error()};
  if (auto ok = expect_record(*json, "ChatCompletionsResponse"); !ok) {
    return Unexpected{ok.error()};
  }
  auto choices = read_field(*json, "choices", read_choices);
  if (!choices) return Unexpected{std::move(choices).error()};
  return ChatCompletionsResponse{std::move(*choices)};
}

Result<ChatEndpoint> select_chat_endpoint(const QuilloConfig& config, Vault& vault) {
  ChatEndpoint endpoint;
  switch (config.provider) {
    case Provider::Grok:
      endpoint.base_url = config.grok.base_url;
      // A key of only spaces is no key; a real key is sent exactly as written.
      endpoint.api_key =
          is_blank(config.grok.api_key) ? xai_api_key_from_env() : config.grok.api_key;
      endpoint.model = config.grok.chat_model;
      break;
    case Provider::OpenAi: {
      endpoint.base_url = proxy_base_url(config);
      endpoint.model = config.openai.chat_model;
      auto credentials = get_credentials(vault);
      if (!credentials) return fail(std::move(credentials).error());
      endpoint.credentials = std::move(*credentials);
      break;
    }
  }
  return endpoint;
}

namespace {

// Built outside the coroutine: GCC 12 destroys braced temporaries in a coroutine body twice.
HttpRequest chat_call(const std::string& base_url, const std::string& api_key,
                      const std::optional<ProxyCredentials>& credentials,
                      const ChatCompletionsRequest& request) {
  HttpRequest call;
  call.url = without_trailing_slashes(base_url) + "/v1/chat/completions";
  call.body = JsonBody{dump_compact(chat_request_to_json(request))};
  if (credentials) {
    call.auth = BasicAuth{credentials->account_id, credentials->password};
  } else if (!is_blank(api_key)) {
    call.auth = BearerAuth{api_key};
  }
  call.limits = kChatLimits;
  return call;
}

}  // namespace

Task<Result<std::string>> chat_completions(const HttpClient& http, std::string base_url,
                                           std::string api_key,
                                           std::optional<ProxyCredentials> credentials,
                                           ChatCompletionsRequest request) {
  HttpRequest call = chat_call(base_url, api_key, credentials, request);
  auto response = co_await http.send(std::move(call));
  if (!response) co_return fail(std::move(response).error());
  if (!response->success()) co_return fail(refused(*response));

  auto parsed = parse_chat_response(response->body);
  if (!parsed) {
    co_return fail(QuilloError::http("error decoding response body: " + std::move(parsed).error()));
  }
  if (parsed->choices.empty()) co_return std::string();
  co_return std::move(parsed->choices.front().message.content);
}

}  // namespace pebblet
