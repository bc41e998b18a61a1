#include "app/chat_commands.hpp"

#include "account/proxy_auth.hpp"
#include "app/local_services.hpp"
#include "chat/text_turn.hpp"

namespace pebblet {

Task<Result<Json>> send_text_message(AppState& state, std::string text) {
  auto config = state.config_snapshot();
  if (!config) co_return fail(std::move(config).error());
  // The local proxy is started before the turn, whose call would otherwise find nothing there.
  if (config->provider == Provider::OpenAi) {
    auto proxy = ensure_proxy_for(state, proxy_base_url(*config));
    if (!proxy) co_return fail(std::move(proxy).error());
  }
  auto answer = co_await run_text_turn(std::move(*config), state.db, state.http, *state.vault,
                                       std::move(text));
  if (!answer) co_return fail(std::move(answer).error());
  Json result = Json::object();
  result["assistant_text"] = std::move(*answer);
  co_return result;
}

}  // namespace pebblet
