#include "chat/openai_compat.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "account/local_account.hpp"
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
    if (!choice) return Unexpected{at_index(choices.size(), choice.error())};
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
      auto credentials = credentials_for_proxy(endpoint.base_url, vault);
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
                      const ChatCompletionsRequest& request, const HttpLimits& limits,
                      bool stream = false) {
  HttpRequest call;
  call.url = without_trailing_slashes(base_url) + "/v1/chat/completions";
  Json body = chat_request_to_json(request);
  if (stream) body["stream"] = true;
  call.body = JsonBody{dump_compact(body)};
  if (credentials) {
    call.auth = BasicAuth{credentials->account_id, credentials->password};
  } else if (!is_blank(api_key)) {
    call.auth = BearerAuth{api_key};
  }
  call.limits = limits;
  return call;
}

QuilloError undecodable(const std::string& why) {
  return QuilloError::http("error decoding response body: " + why);
}

// The reply in a whole (not streamed) answer's body.
Result<std::string> reply_of(std::string_view body) {
  auto parsed = parse_chat_response(body);
  if (!parsed) return fail(undecodable(std::move(parsed).error()));
  if (parsed->choices.empty()) return std::string();
  return std::move(parsed->choices.front().message.content);
}

// The text of the next piece in one streamed chunk: choices[0].delta.content. A missing or null
// member on the way means no piece (role-only, usage-only and finishing chunks carry none).
Expected<std::optional<std::string>, std::string> delta_content(const Json& chunk) {
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || choices->is_null()) return std::optional<std::string>();
  if (!choices->is_array()) {
    return Unexpected{"invalid type: " + describe_json(*choices) + ", expected a sequence"};
  }
  if (choices->empty()) return std::optional<std::string>();
  const Json& first = choices->front();
  if (auto ok = expect_record(first, "ChunkChoice"); !ok) return Unexpected{ok.error()};
  const auto delta = first.find("delta");
  if (delta == first.end() || delta->is_null()) return std::optional<std::string>();
  if (auto ok = expect_record(*delta, "Delta"); !ok) return Unexpected{ok.error()};
  const auto content = delta->find("content");
  if (content == delta->end() || content->is_null()) return std::optional<std::string>();
  auto text = read_string(*content);
  if (!text) return Unexpected{std::move(text).error()};
  return std::optional<std::string>(std::move(*text));
}

// What an upstream's error event says: its message, or the whole error when it has none.
std::string error_message(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    const auto message = error.find("message");
    if (message != error.end() && message->is_string()) return message->get<std::string>();
  }
  return dump_compact(error);
}

// An event, or a line, longer than this is no reply of a chat model: the stream is refused
// rather than held in memory without end.
constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;

// The type of an answer body, "text/event-stream" for a stream, in any case and with any
// parameters ("text/event-stream; charset=utf-8").
bool is_event_stream(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) {
    content_type.remove_suffix(1);
  }
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) {
    content_type.remove_prefix(1);
  }
  constexpr std::string_view kEventStream = "text/event-stream";
  if (content_type.size() != kEventStream.size()) return false;
  for (std::size_t i = 0; i < kEventStream.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(content_type[i])) != kEventStream[i]) return false;
  }
  return true;
}

// What a streamed call shares between its body receiver, on the network thread, and the task,
// which reads it once the transfer ended.
struct StreamCall {
  StreamCall(ChatPieceSink sink, HttpSecrets secrets)
      : on_piece(std::move(sink)), reader(std::move(secrets)) {}

  enum class Form { Unknown, Events, Whole };
  ChatPieceSink on_piece;
  Form form = Form::Unknown;  // decided by the first chunk's content type
  ChatStreamReader reader;
  std::string whole;                  // the body of an answer that is not a stream
  std::optional<QuilloError> failed;  // why the receiver stopped the transfer

  bool receive(std::string_view content_type, std::string_view chunk) {
    if (form == Form::Unknown) form = is_event_stream(content_type) ? Form::Events : Form::Whole;
    if (form == Form::Whole) {
      whole.append(chunk);
      return true;
    }
    if (reader.done()) return true;  // the rest is read and dropped, so the connection is kept
    auto fed = reader.feed(chunk, on_piece);
    if (!fed) failed = std::move(fed).error();
    return fed.has_value();
  }

  // Once the transfer ended well: the whole reply.
  Result<std::string> finish() {
    if (form == Form::Events) {
      if (auto ended = reader.finish(on_piece); !ended) return fail(std::move(ended).error());
      return reader.text();
    }
    // Whole, or a 2xx answer without a body, which is then no readable answer.
    auto reply = reply_of(whole);
    if (reply && !reply->empty()) on_piece(*reply);
    return reply;
  }
};

// The streamed call and the state its receiver fills. Built outside the coroutine: GCC 12
// destroys braced temporaries in a coroutine body twice.
std::pair<HttpRequest, std::shared_ptr<StreamCall>> stream_call(
    const std::string& base_url, const std::string& api_key,
    const std::optional<ProxyCredentials>& credentials, const ChatCompletionsRequest& request,
    ChatPieceSink on_piece, std::shared_ptr<HttpCancel> cancel, const HttpLimits& limits) {
  HttpRequest call = chat_call(base_url, api_key, credentials, request, limits, true);
  auto state = std::make_shared<StreamCall>(std::move(on_piece), HttpSecrets(call.auth, {}));
  call.on_body = [state](std::string_view content_type, std::string_view chunk) {
    return state->receive(content_type, chunk);
  };
  call.cancel = std::move(cancel);
  return {std::move(call), std::move(state)};
}

}  // namespace

ChatStreamReader::ChatStreamReader(HttpSecrets secrets) : secrets_(std::move(secrets)) {}

Status ChatStreamReader::feed(std::string_view bytes, const ChatPieceSink& on_piece) {
  std::size_t i = 0;
  while (i < bytes.size() && !done_) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    const std::size_t end = bytes.find_first_of("\r\n", i);
    const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
    if (line_.size() + (stop - i) > kMaxEventBytes) {
      return fail(undecodable("a line of the event stream is longer than 16 MiB"));
    }
    line_.append(bytes.substr(i, stop - i));
    if (end == std::string_view::npos) break;
    after_cr_ = bytes[end] == '\r';
    i = end + 1;
    if (auto taken = take_line(on_piece); !taken) return taken;
  }
  return {};
}

Status ChatStreamReader::finish(const ChatPieceSink& on_piece) {
  if (!line_.empty()) {
    if (auto taken = take_line(on_piece); !taken) return taken;
  }
  if (has_data_ && !done_) return dispatch(on_piece);
  return {};
}

Status ChatStreamReader::take_line(const ChatPieceSink& on_piece) {
  std::string line = std::move(line_);
  line_.clear();
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  }
  if (line.empty()) return has_data_ ? dispatch(on_piece) : Status{};
  if (line.front() == ':') return {};  // a comment, such as a keep-alive
  const std::size_t colon = line.find(':');
  const std::string_view field = std::string_view(line).substr(0, colon);
  if (field != "data") return {};  // event, id, retry: nothing a chat reply needs
  std::string_view value;
  if (colon != std::string::npos) {
    value = std::string_view(line).substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (has_data_) data_ += '\n';
  if (data_.size() + value.size() > kMaxEventBytes) {
    return fail(undecodable("an event of the event stream is longer than 16 MiB"));
  }
  data_.append(value);
  has_data_ = true;
  return {};
}

Status ChatStreamReader::dispatch(const ChatPieceSink& on_piece) {
  const std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  if (data == "[DONE]") {
    done_ = true;
    return {};
  }
  auto json = parse_json_strict(data);
  if (!json) return fail(undecodable(std::move(json).error()));
  if (auto ok = expect_record(*json, "ChatCompletionChunk"); !ok)
    return fail(undecodable(ok.error()));
  if (const auto error = json->find("error"); error != json->end() && !error->is_null()) {
    if (secrets_.found_in(data)) {
      return fail(QuilloError::http(
          "upstream error: the answer repeated the request's credentials and is not shown"));
    }
    const std::string message = to_utf8_lossy(error_message(*error));
    return fail(QuilloError::http("upstream error: " + std::string(first_scalars(message, 1200))));
  }
  auto content = delta_content(*json);
  if (!content) return fail(undecodable(std::move(content).error()));
  // The JSON reader accepts only valid UTF-8 and whole surrogate pairs, so a piece is always
  // made of whole characters, wherever the network split the bytes.
  if (*content && !(*content)->empty()) {
    text_ += **content;
    on_piece(std::move(**content));
  }
  return {};
}

Task<Result<std::string>> chat_completions(const HttpClient& http, std::string base_url,
                                           std::string api_key,
                                           std::optional<ProxyCredentials> credentials,
                                           ChatCompletionsRequest request, HttpLimits limits) {
  HttpRequest call = chat_call(base_url, api_key, credentials, request, limits);
  auto response = co_await http.send(std::move(call));
  if (!response) co_return fail(std::move(response).error());
  if (!response->success()) co_return fail(refused(*response));
  co_return reply_of(response->body);
}

Task<Result<std::string>> chat_completions_stream(
    const HttpClient& http, std::string base_url, std::string api_key,
    std::optional<ProxyCredentials> credentials, ChatCompletionsRequest request,
    ChatPieceSink on_piece, std::shared_ptr<HttpCancel> cancel, HttpLimits limits) {
  auto prepared = stream_call(base_url, api_key, credentials, request, std::move(on_piece),
                              std::move(cancel), limits);
  const std::shared_ptr<StreamCall> state = std::move(prepared.second);
  auto response = co_await http.send(std::move(prepared.first));
  // The receiver's reason beats the client's "stopped by the receiver of the answer".
  if (state->failed) co_return fail(std::move(*state->failed));
  if (!response) co_return fail(std::move(response).error());
  if (!response->success()) co_return fail(refused(*response));
  co_return state->finish();
}

}  // namespace pebblet
