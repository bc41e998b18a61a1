#pragma once

// The OpenAI chat completions protocol as the host uses it, the choice of endpoint for the
// configured provider, and the call itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/credentials.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "net/http.hpp"
#include "platform/vault.hpp"

namespace pebblet {

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatCompletionsRequest {
  std::string model;
  std::vector<ChatMessage> messages;  // in conversation order
  std::optional<float> temperature;   // the key is left out when absent
};

struct Choice {
  ChatMessage message;
};

struct ChatCompletionsResponse {
  std::vector<Choice> choices;
};

// The request as a JSON object with the keys model, messages, temperature in that order. The
// temperature is written as the shortest decimal that reads back as the same float, so 0.7f goes
// out as 0.7 and not as its widened double 0.699999988079071.
Json chat_request_to_json(const ChatCompletionsRequest& request);

// Reads an answer body. Keys not listed in the records are ignored; a listed key that is missing
// or of the wrong type (a null `content` included) makes the whole answer unreadable.
Expected<ChatCompletionsResponse, std::string> parse_chat_response(std::string_view body);

// Where and as whom a chat call goes, chosen from the provider of a configuration copy.
struct ChatEndpoint {
  std::string base_url;  // as configured: trailing "/" still present
  std::string api_key;   // sent as a bearer token when not blank
  std::string model;
  std::optional<ProxyCredentials> credentials;  // sent with Basic authentication when present
};

// "grok": the Grok settings; its API key, or XAI_API_KEY when the key is blank. The credential
// store is not read.
// "open_ai": the proxy base URL (QUILLO_PROXY_URL overrides the configuration), the OpenAI model
// and the stored proxy account, if any; `openai.api_key` plays no part. A credential store that
// cannot be read fails the selection with its error, so that no call is made.
Result<ChatEndpoint> select_chat_endpoint(const QuilloConfig& config, Vault& vault);

// POSTs the request to BASE/v1/chat/completions and returns the first choice's content as it came,
// or "" when the answer has no choices. Authentication: Basic with the credentials when given,
// else Bearer with the API key when it is not blank (sent untrimmed), else none.
// Fails with Http when the call cannot be made or its 2xx answer cannot be read, and with
// HttpStatus (status and the body's first 1200 characters) for any other status.
// A coroutine: no thread waits while the call is on the network. Its arguments are taken by value
// so that the task may outlive the caller's copies; only `http` must outlive it.
Task<Result<std::string>> chat_completions(const HttpClient& http, std::string base_url,
                                           std::string api_key,
                                           std::optional<ProxyCredentials> credentials,
                                           ChatCompletionsRequest request);

}  // namespace pebblet
