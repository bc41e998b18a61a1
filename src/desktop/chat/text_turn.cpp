#include "chat/text_turn.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "account/error_kinds.hpp"
#include "chat/openai_compat.hpp"
#include "chat/profile.hpp"
#include "chat/system_prompt.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

constexpr float kTemperature = 0.7f;

// What the turn sends, and where.
struct PreparedTurn {
  ChatEndpoint endpoint;
  ChatCompletionsRequest request;
};

// The steps before the network: store the user's message, gather the context, choose the
// endpoint. A plain function rather than part of the coroutine, which keeps the locks visibly
// apart from any wait (and braced temporaries out of the coroutine body, which GCC 12 destroys
// twice).
Result<PreparedTurn> prepare_turn(const QuilloConfig& config, PoisonLock<Db>& store, Vault& vault,
                                  const std::string& text) {
  if (is_blank(text)) return fail(QuilloError::plain("empty message"));

  std::vector<ChatMessage> messages;
  messages.push_back({"system", system_prompt(config)});

  // Insert, memory read and history read run back to back under one hold of the store lock, so
  // no other turn's statements land in between. The lock is released before any network work.
  std::optional<std::string> memory;
  std::vector<std::pair<std::string, std::string>> history;
  {
    auto db = store.lock();
    if (!db) return fail(std::move(db).error());
    // The message is stored exactly as typed; only the emptiness test trims.
    if (auto stored = (*db)->insert_message("user", text); !stored) {
      return fail(std::move(stored).error());
    }
    if (config.memory.enabled) {
      // The note is optional context: an unreadable memory row must not cost the user a reply.
      if (auto value = (*db)->get_memory(kProfileKey); value && *value) memory = std::move(**value);
    }
    auto recent = (*db)->recent_messages(config.memory.max_recent_turns);
    if (!recent) return fail(std::move(recent).error());
    history = std::move(*recent);
  }

  if (memory) messages.push_back({"system", "Memory (structured JSON):\n" + *memory});
  for (auto& [role, content] : history) messages.push_back({std::move(role), std::move(content)});

  auto endpoint = select_chat_endpoint(config, vault);
  if (!endpoint) return fail(std::move(endpoint).error());
  ChatCompletionsRequest request{endpoint->model, std::move(messages), kTemperature};
  return PreparedTurn{std::move(*endpoint), std::move(request)};
}

// `reply` trimmed and stored as the assistant's row; a blank one only when `store_blank`.
Result<std::string> store_reply(PoisonLock<Db>& store, std::string_view reply, bool store_blank) {
  std::string answer(trim_white_space(reply));
  if (answer.empty() && !store_blank) return answer;
  auto db = store.lock();
  if (!db) return fail(std::move(db).error());
  if (auto stored = (*db)->insert_message("assistant", answer); !stored) {
    return fail(std::move(stored).error());
  }
  return answer;
}

// The trimmed reply, stored; or the chat call's failure with the provider note.
Result<std::string> finish_turn(const QuilloConfig& config, PoisonLock<Db>& store,
                                const ChatEndpoint& endpoint, const Result<std::string>& reply) {
  if (!reply) {
    // The proxy's path goes through the chat proxy; the other straight to the model service.
    const QuilloError classified = config.provider == Provider::OpenAi
                                       ? proxy_failure(reply.error())
                                       : model_failure(reply.error());
    return fail(QuilloError::plain(classified.display() +
                                   " (provider=" + std::string(to_string(config.provider)) +
                                   ", base_url=" + endpoint.base_url + ")")
                    .with_code(classified.code()));
  }
  return store_reply(store, *reply, true);
}

// A streamed turn's end: the kept text when it was cancelled while its call ran, otherwise as
// finish_turn().
Result<StreamedReply> finish_streamed_turn(const QuilloConfig& config, PoisonLock<Db>& store,
                                           const ChatEndpoint& endpoint,
                                           const Result<std::string>& reply,
                                           const std::optional<std::string>& kept) {
  if (kept) {
    auto stored = store_reply(store, *kept, false);
    if (!stored) return fail(std::move(stored).error());
    return StreamedReply{std::move(*stored), true};
  }
  auto answer = finish_turn(config, store, endpoint, reply);
  if (!answer) return fail(std::move(answer).error());
  return StreamedReply{std::move(*answer), false};
}

// The streamed call's piece receiver: through the turn's control when there is one.
ChatPieceSink piece_receiver(ChatPieceSink on_piece, std::shared_ptr<TurnCancel> control) {
  if (!control) return on_piece;
  return [on_piece = std::move(on_piece), control = std::move(control)](std::string piece) {
    control->deliver(on_piece, std::move(piece));
  };
}

}  // namespace

bool TurnCancel::cancel(std::string kept_text) {
  {
    // Waits for a piece being handed on; after this no piece goes out.
    std::lock_guard delivering(delivering_);
    std::lock_guard lock(mutex_);
    if (settled_ || kept_) return false;
    kept_ = std::move(kept_text);
  }
  http_->cancel();
  return true;
}

bool TurnCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return kept_.has_value();
}

void TurnCancel::deliver(const ChatPieceSink& on_piece, std::string piece) {
  std::lock_guard delivering(delivering_);
  if (cancelled()) return;
  on_piece(std::move(piece));
}

std::optional<std::string> TurnCancel::settle() {
  std::lock_guard lock(mutex_);
  settled_ = true;
  return kept_;
}

Task<Result<std::string>> run_text_turn(QuilloConfig config, PoisonLock<Db>& store,
                                        const HttpClient& http, Vault& vault, std::string text) {
  auto prepared = prepare_turn(config, store, vault, text);
  if (!prepared) co_return fail(std::move(prepared).error());
  const ChatEndpoint& endpoint = prepared->endpoint;
  auto reply = co_await chat_completions(http, endpoint.base_url, endpoint.api_key,
                                         endpoint.credentials, std::move(prepared->request));
  co_return finish_turn(config, store, endpoint, reply);
}

Task<Result<StreamedReply>> run_streamed_text_turn(QuilloConfig config, PoisonLock<Db>& store,
                                                   const HttpClient& http, Vault& vault,
                                                   std::string text, ChatPieceSink on_piece,
                                                   std::shared_ptr<TurnCancel> control) {
  auto prepared = prepare_turn(config, store, vault, text);
  if (!prepared) {
    if (control) control->settle();
    co_return fail(std::move(prepared).error());
  }
  const ChatEndpoint& endpoint = prepared->endpoint;
  std::shared_ptr<HttpCancel> cancel = control ? control->http_cancel() : nullptr;
  ChatPieceSink receiver = piece_receiver(std::move(on_piece), control);
  auto reply = co_await chat_completions_stream(http, endpoint.base_url, endpoint.api_key,
                                                endpoint.credentials, std::move(prepared->request),
                                                std::move(receiver), std::move(cancel));
  std::optional<std::string> kept;
  if (control) kept = control->settle();
  co_return finish_streamed_turn(config, store, endpoint, reply, kept);
}

}  // namespace pebblet
