#include "app/local_services.hpp"

#include "build_settings.hpp"
#include "core/error_codes.hpp"
#include "platform/service_process.hpp"

namespace pebblet {

std::unique_ptr<LocalService> make_voice_engine_service(const AppDirs& dirs) {
  const int port = build::kVoiceEnginePort;
  return std::make_unique<LocalService>(LocalServiceSettings{
      .name = "the built-in voice engine",
      .argv = {companion_program("pebblet-voice").string(), "--port", std::to_string(port)},
      .port = port,
      .log_file = dirs.cache / "voice-engine.log"});
}

std::unique_ptr<LocalService> make_proxy_service(const AppDirs& dirs) {
  const int port = build::kProxyPort;
  return std::make_unique<LocalService>(LocalServiceSettings{
      .name = "the local proxy",
      .argv = {companion_program("pebblet-proxy").string(), "--port", std::to_string(port),
               "--database", (dirs.data / "proxy.sqlite").string(), "--mailer", "console"},
      .port = port,
      .log_file = dirs.cache / "proxy.log"});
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

}  // namespace pebblet
