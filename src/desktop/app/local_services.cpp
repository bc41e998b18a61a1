#include "app/local_services.hpp"

#include "account/local_account.hpp"
#include "account/proxy_auth.hpp"
#include "build_settings.hpp"
#include "chat/model_service.hpp"
#include "core/error_codes.hpp"
#include "core/json.hpp"
#include "platform/service_process.hpp"

namespace pebblet {

std::unique_ptr<LocalService> make_voice_engine_service(const AppDirs& dirs) {
  return std::make_unique<LocalService>(
      LocalServiceSettings{.name = "the built-in voice engine",
                           .argv = {companion_program("pebblet-voice").string()},
                           .url = build::kLocalVoiceEngineUrl,
                           .socket = dirs.runtime / "voice.sock",
                           .log_file = dirs.cache / "voice-engine.log"});
}

Result<std::string> local_proxy_handshake(AppState& state, const EnvLookup& env) {
  auto cfg = state.config_snapshot();
  if (!cfg) return fail(std::move(cfg).error());
  Json line = Json::object();
  // With the environment naming a service, the proxy takes it from its inherited environment.
  if (!upstream_in_environment(env)) {
    auto upstream = upstream_in_force(cfg->model_service, *state.vault, env);
    if (!upstream) return fail(std::move(upstream).error());
    if (*upstream) {
      line["upstream"] = Json{{"base_url", (*upstream)->base_url},
                              {"api_key", (*upstream)->api_key},
                              {"chat_model", (*upstream)->chat_model},
                              {"transcription_model", (*upstream)->transcription_model}};
    }
  }
  auto owner = local_proxy_account(*state.vault);
  if (!owner) return fail(std::move(owner).error());
  line["owner"] = Json{{"account_id", owner->account_id}, {"password", owner->password}};
  return dump_compact(line) + "\n";
}

std::unique_ptr<LocalService> make_proxy_service(const AppDirs& dirs, AppState& state) {
  return std::make_unique<LocalService>(LocalServiceSettings{
      .name = "the local proxy",
      .argv = {companion_program("pebblet-proxy").string(), "--database",
               (dirs.data / "proxy.sqlite").string(), "--mailer", "console"},
      .url = build::kLocalProxyUrl,
      .socket = dirs.runtime / "proxy.sock",
      .log_file = dirs.cache / "proxy.log",
      .handshake = [&state] { return local_proxy_handshake(state, process_env()); }});
}

void route_to_local_services(AppState& state) {
  for (const auto* service : {state.voice_engine.get(), state.proxy.get()}) {
    if (service != nullptr) state.http.route_to_unix_socket(service->url(), service->socket_path());
  }
}

Status ensure_voice_engine_for(AppState& state, const QuilloConfig& cfg) {
  if (!state.voice_engine || cfg.tts.engine != "voicevox" ||
      !state.voice_engine->serves(cfg.tts.base_url)) {
    return {};
  }
  auto running = state.voice_engine->ensure_running();
  if (!running) return fail(std::move(running).error().with_code(codes::kVoiceFailed));
  return running;
}

Status ensure_proxy_for(AppState& state, std::string_view proxy_base_url) {
  if (!state.proxy || !state.proxy->serves(proxy_base_url)) return {};
  auto running = state.proxy->ensure_running();
  if (!running) return fail(std::move(running).error().with_code(codes::kProxyUnreachable));
  return running;
}

Status require_model_service(AppState& state, const QuilloConfig& cfg, const EnvLookup& env) {
  if (!is_local_proxy(proxy_base_url(cfg))) return {};
  auto upstream = upstream_in_force(cfg.model_service, *state.vault, env);
  if (!upstream) return fail(std::move(upstream).error());
  if (*upstream) return {};
  return fail(QuilloError::plain("no model service is set: choose one in the settings (会話モデル) "
                                 "or set OPENAI_API_KEY or PEBBLET_UPSTREAM_* for the local proxy")
                  .with_code(codes::kNoModelService));
}

}  // namespace pebblet
