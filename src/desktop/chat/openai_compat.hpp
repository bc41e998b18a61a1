#pragma once

// The OpenAI chat completions protocol as the host uses it, the choice of endpoint for the
// configured provider, and the call itself.

#include <cstddef>
#include <functional>
#include <memory>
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
// The call ends with "http error: Timeout was reached: ..." at the limits of `limits` (the whole
// call included: see kChatLimits) and fails when the answer is larger than they allow.
// A coroutine: no thread waits while the call is on the network. Its arguments are taken by value
// so that the task may outlive the caller's copies; only `http` must outlive it.
Task<Result<std::string>> chat_completions(const HttpClient& http, std::string base_url,
                                           std::string api_key,
                                           std::optional<ProxyCredentials> credentials,
                                           ChatCompletionsRequest request,
                                           HttpLimits limits = kChatLimits);

// Receives a reply piece by piece as it streams in. A piece holds whole UTF-8 characters only
// (it is never empty), and the pieces in order make up the reply.
using ChatPieceSink = std::function<void(std::string piece)>;

// Reads a streamed chat completion, the server-sent events of a "stream": true answer, chunk by
// chunk as the network splits them: lines end with LF, CRLF or CR (also when a chunk ends
// between CR and LF); an event's "data:" lines are joined and read at the blank line that ends
// it; comment lines (":...") and every other field are ignored. Each event's data is a JSON
// chunk whose choices[0].delta.content, when present and not empty, is the next piece (missing
// choices, delta or content, or a null, are no piece); "[DONE]" ends the reply, and anything after
// it is ignored. An event with an "error" member fails with "upstream error: " and the error's
// message (its whole JSON when it has no message), cut to 1200 characters; when the event repeats
// one of the request's secrets in any spelling, it says only that it was withheld; data that is not
// a JSON object, or pieces of the wrong type, fail as a decoding error, like an unreadable whole
// answer. Once it failed it must not be fed again.
class ChatStreamReader {
 public:
  explicit ChatStreamReader(HttpSecrets secrets = {});

  // The next bytes of the body; the pieces completed by them go to `on_piece`, in order.
  Status feed(std::string_view bytes, const ChatPieceSink& on_piece);
  // The body has ended: an event left without its closing blank line is read as well (some
  // servers leave out the last one).
  Status finish(const ChatPieceSink& on_piece);

  // Every piece so far, joined: the reply as it came.
  const std::string& text() const { return text_; }
  bool done() const { return done_; }  // "[DONE]" was read

 private:
  Status take_line(const ChatPieceSink& on_piece);
  Status dispatch(const ChatPieceSink& on_piece);

  HttpSecrets secrets_;
  std::string line_;        // the line so far, without its end
  bool after_cr_ = false;   // the last byte ended a line with CR: a following LF is its end
  bool first_line_ = true;  // a byte order mark may open the stream
  std::string data_;        // the data of the event so far
  bool has_data_ = false;   // the event has a data line (which may be empty)
  bool done_ = false;
  std::string text_;
};

// chat_completions() asking for the reply as a stream ("stream": true appended to the same JSON
// request, to the same URL with the same authentication) and handing each piece of it to
// `on_piece` as it arrives: the reply's text as server-sent events (see ChatStreamReader), or,
// from a server that answers the whole reply at once anyway (any type but text/event-stream),
// the answer read as chat_completions() reads it and handed on as one piece (none when empty).
// Returns the whole reply, untrimmed, as chat_completions() does. Fails like chat_completions():
// HttpStatus for a status outside 2xx (nothing handed on), Http when the call cannot be made,
// when the connection drops before the reply ended (libcurl's words), when an event is not
// readable and with "upstream error: ..." when the upstream reports an error in the stream; the
// pieces already handed on stay handed on. `cancel`, when given, ends the call from any thread
// ("http error: cancelled"); `limits` end it as they end chat_completions().
// `on_piece` is called in order and never after the task ended: for a stream on the HTTP
// client's network thread (see HttpRequest::on_body: it must return quickly and must not wait on
// another HTTP call), for a whole answer where the task continues.
Task<Result<std::string>> chat_completions_stream(const HttpClient& http, std::string base_url,
                                                  std::string api_key,
                                                  std::optional<ProxyCredentials> credentials,
                                                  ChatCompletionsRequest request,
                                                  ChatPieceSink on_piece,
                                                  std::shared_ptr<HttpCancel> cancel = {},
                                                  HttpLimits limits = kChatLimits);

}  // namespace pebblet
