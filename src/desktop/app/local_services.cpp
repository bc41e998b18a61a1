#include "app/local_services.hpp"

#include "build_settings.hpp"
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

std::unique_ptr<LocalService> make_proxy_service(const AppDirs& dirs) {
  return std::make_unique<LocalService>(
      LocalServiceSettings{.name = "the local proxy",
                           .argv = {companion_program("pebblet-proxy").string(), "--database",
                                    (dirs.data / "proxy.sqlite").string(), "--mailer", "console"},
                           .url = build::kLocalProxyUrl,
                           .socket = dirs.runtime / "proxy.sock",
                           .log_file = dirs.cache / "proxy.log"});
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
  return state.voice_engine->ensure_running();
}

Status ensure_proxy_for(AppState& state, std::string_view proxy_base_url) {
  if (!state.proxy || !state.proxy->serves(proxy_base_url)) return {};
  return state.proxy->ensure_running();
}

}  // namespace pebblet
