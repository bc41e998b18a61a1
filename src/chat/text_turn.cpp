#include "chat/text_turn.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "chat/openai_compat.hpp"
#include "chat/system_prompt.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

constexpr float kTemperature = 0.7f;
constexpr const char* kMemoryKey = "user_profile";

}  // namespace

CommandResult<Json> send_text_message(AppState& state, std::string text) {
  // The turn works on its own copy: a settings change during the call does not mix into it.
  QuilloConfig config;
  {
    auto cfg = state.cfg.lock();
    if (!cfg) return Unexpected{cfg.error()};
    config = **cfg;
  }

  if (is_blank(text)) return Unexpected{CommandError("empty message")};

  std::vector<ChatMessage> messages;
  messages.push_back({"system", system_prompt(config)});

  // Insert, memory read and history read run back to back under one hold of the store lock, so
  // no other turn's statements land in between. The lock is released before any network work.
  std::optional<std::string> memory;
  std::vector<std::pair<std::string, std::string>> history;
  {
    auto db = state.db.lock();
    if (!db) return Unexpected{db.error()};
    // The message is stored exactly as typed; only the emptiness test trims.
    if (auto stored = (*db)->insert_message("user", text); !stored) {
      return Unexpected{stored.error()};
    }
    if (config.memory.enabled) {
      // The note is optional context: an unreadable memory row must not cost the user a reply.
      if (auto value = (*db)->get_memory(kMemoryKey); value && *value) memory = std::move(**value);
    }
    auto recent = (*db)->recent_messages(config.memory.max_recent_turns);
    if (!recent) return Unexpected{recent.error()};
    history = std::move(*recent);
  }

  if (memory) messages.push_back({"system", "Memory (structured JSON):\n" + *memory});
  for (auto& [role, content] : history) messages.push_back({std::move(role), std::move(content)});

  auto endpoint = select_chat_endpoint(config, *state.vault);
  if (!endpoint) return Unexpected{endpoint.error()};

  ChatCompletionsRequest request{endpoint->model, std::move(messages), kTemperature};
  auto reply = chat_completions(state.http, endpoint->base_url, endpoint->api_key,
                                endpoint->credentials, std::move(request));
  if (!reply) {
    return Unexpected{CommandError(reply.error().display() +
                                   " (provider=" + std::string(to_string(config.provider)) +
                                   ", base_url=" + endpoint->base_url + ")")};
  }

  std::string answer(trim_white_space(*reply));
  {
    auto db = state.db.lock();
    if (!db) return Unexpected{db.error()};
    if (auto stored = (*db)->insert_message("assistant", answer); !stored) {
      return Unexpected{stored.error()};
    }
  }

  Json result = Json::object();
  result["assistant_text"] = std::move(answer);
  return result;
}

}  // namespace pebblet
