#include "app/model_service_commands.hpp"

#include <utility>

#include "account/local_account.hpp"
#include "account/proxy_auth.hpp"
#include "chat/model_service.hpp"

namespace pebblet {
namespace {

Result<Json> status_of(AppState& state, const QuilloConfig& cfg) {
  auto key = read_model_service_key(*state.vault);
  if (!key) return fail(std::move(key).error());
  Json status = Json::object();
  status["has_key"] = key->has_value();
  status["env_override"] = upstream_in_environment(process_env());
  status["applies"] = cfg.provider == Provider::OpenAi && is_local_proxy(proxy_base_url(cfg));
  return status;
}

Json check_result(const UpstreamCheckResult& outcome) {
  Json result = Json::object();
  result["ok"] = outcome.kind == UpstreamCheck::Ok;
  result["kind"] = to_string(outcome.kind);
  result["status"] = outcome.status ? Json(*outcome.status) : Json(nullptr);
  return result;
}

}  // namespace

Result<Json> get_model_service_status(AppState& state) {
  auto cfg = state.config_snapshot();
  if (!cfg) return fail(std::move(cfg).error());
  return status_of(state, *cfg);
}

Task<Result<Json>> set_model_service_key(AppState& state, std::string api_key) {
  auto cfg = state.config_snapshot();
  if (!cfg) co_return fail(std::move(cfg).error());
  if (auto stored = write_model_service_key(*state.vault, api_key); !stored) {
    co_return fail(std::move(stored).error());
  }
  if (state.proxy) state.proxy->restart_before_next_use();
  co_return status_of(state, *cfg);
}

Task<Result<Json>> check_model_service(AppState& state) {
  auto cfg = state.config_snapshot();
  if (!cfg) co_return fail(std::move(cfg).error());
  auto upstream = upstream_in_force(cfg->model_service, *state.vault, process_env());
  if (!upstream) co_return fail(std::move(upstream).error());
  if (!*upstream) co_return check_result(UpstreamCheckResult{UpstreamCheck::NotSet, std::nullopt});
  const auto outcome = co_await check_upstream(state.http, std::move(**upstream));
  co_return check_result(outcome);
}

}  // namespace pebblet
