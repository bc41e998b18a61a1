#include "app/chat_commands.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "account/proxy_auth.hpp"
#include "app/local_services.hpp"
#include "chat/text_turn.hpp"

namespace pebblet {
namespace {

constexpr std::size_t kMaxStreamIdLength = 64;

bool valid_stream_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxStreamIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The local proxy is started before a turn, whose call would otherwise find nothing there.
Result<QuilloConfig> turn_config(AppState& state) {
  auto config = state.config_snapshot();
  if (!config) return config;
  if (config->provider == Provider::OpenAi) {
    if (auto service = require_model_service(state, *config, process_env()); !service) {
      return fail(std::move(service).error());
    }
    auto proxy = ensure_proxy_for(state, proxy_base_url(*config));
    if (!proxy) return fail(std::move(proxy).error());
  }
  return config;
}

Json reply_result(std::string text) {
  Json result = Json::object();
  result["assistant_text"] = std::move(text);
  return result;
}

Json stream_event(const std::string& id, const char* kind) {
  Json event = Json::object();
  event["stream_id"] = id;
  event["kind"] = kind;
  return event;
}

void emit_piece(EventSink& events, const std::string& id, std::string piece) {
  Json event = stream_event(id, "piece");
  event["text"] = std::move(piece);
  events.emit(kChatStreamEvent, event);
}

// The stream's one final event; gives the command's own result, which says the same.
Result<Json> finish_stream(EventSink& events, const std::string& id,
                           Result<StreamedReply> outcome) {
  if (!outcome) {
    Json event = stream_event(id, "error");
    event["error"] = outcome.error().display();
    // "kind" already says which event this is.
    if (!outcome.error().code().empty()) event["error_kind"] = outcome.error().code();
    events.emit(kChatStreamEvent, event);
    return fail(std::move(outcome).error());
  }
  Json event = stream_event(id, "done");
  event["assistant_text"] = outcome->text;
  event["cancelled"] = outcome->cancelled;
  events.emit(kChatStreamEvent, event);
  return reply_result(std::move(outcome->text));
}

Task<Result<StreamedReply>> run_stream(AppState& state, EventSink& events, std::string text,
                                       std::string id, std::shared_ptr<TurnCancel> control) {
  auto config = turn_config(state);
  if (!config) co_return fail(std::move(config).error());
  auto on_piece = [&events, id](std::string piece) { emit_piece(events, id, std::move(piece)); };
  co_return co_await run_streamed_text_turn(std::move(*config), state.db, state.http, *state.vault,
                                            std::move(text), std::move(on_piece),
                                            std::move(control));
}

}  // namespace

Task<Result<Json>> send_text_message(AppState& state, std::string text) {
  auto config = turn_config(state);
  if (!config) co_return fail(std::move(config).error());
  auto answer = co_await run_text_turn(std::move(*config), state.db, state.http, *state.vault,
                                       std::move(text));
  if (!answer) co_return fail(std::move(answer).error());
  state.memory.turn_ended(state);
  co_return reply_result(std::move(*answer));
}

Task<Result<Json>> stream_text_message(AppState& state, EventSink& events, std::string text,
                                       std::string stream_id) {
  if (!valid_stream_id(stream_id)) {
    co_return fail(QuilloError::plain(
        "invalid stream_id: expected 1 to 64 of the characters A-Z a-z 0-9 _ -"));
  }
  auto control = std::make_shared<TurnCancel>();
  if (!state.streams.add(stream_id, control)) {
    co_return fail(QuilloError::plain("a stream with the id " + stream_id + " is already running"));
  }
  // Whatever happens from here, the page hears exactly one final event.
  Result<StreamedReply> outcome = fail(QuilloError::plain("the streamed turn did not run"));
  try {
    outcome = co_await run_stream(state, events, std::move(text), stream_id, control);
  } catch (const std::exception& e) {
    outcome = fail(QuilloError::plain(std::string("the streamed turn failed: ") + e.what()));
  }
  state.streams.remove(stream_id);
  if (outcome) state.memory.turn_ended(state);
  co_return finish_stream(events, stream_id, std::move(outcome));
}

Result<Json> get_recent_history(AppState& state) {
  std::vector<StoredMessage> rows;
  {
    auto db = state.db.lock();
    if (!db) return fail(std::move(db).error());
    auto read = (*db)->recent_history(kHistoryShown);
    if (!read) return fail(std::move(read).error());
    rows = std::move(*read);
  }
  Json list = Json::array();
  for (auto& row : rows) {
    list.push_back({{"role", std::move(row.role)},
                    {"content", std::move(row.content)},
                    {"created_at", std::move(row.created_at)},
                    {"this_session", row.this_session}});
  }
  return list;
}

Result<bool> cancel_text_stream(AppState& state, std::string stream_id,
                                std::optional<std::string> kept_text) {
  return state.streams.cancel(stream_id, std::move(kept_text).value_or(""));
}

}  // namespace pebblet
