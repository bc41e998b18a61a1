#include "app/voice_commands.hpp"

#include "account/local_account.hpp"
#include "account/proxy_auth.hpp"
#include "app/local_services.hpp"
#include "core/error_codes.hpp"
#include "platform/speech.hpp"
#include "voice/tts.hpp"

namespace pebblet {

Expected<TranscribeRequest, std::string> ArgType<TranscribeRequest>::read(const Json& v) {
  if (auto ok = expect_record(v, "TranscribeRequest"); !ok) return Unexpected{ok.error()};
  auto audio = read_field(v, "audio_base64", read_string);
  if (!audio) return Unexpected{std::move(audio).error()};
  auto mime = read_field(v, "mime_type", read_string);
  if (!mime) return Unexpected{std::move(mime).error()};
  return TranscribeRequest{std::move(*audio), std::move(*mime)};
}

Task<Result<TtsAudio>> generate_tts_audio(AppState& state, const AppDirs& dirs, std::string text,
                                          std::optional<std::string> emotion) {
  auto cfg = state.config_snapshot();
  if (!cfg) co_return fail(std::move(cfg).error());
  // Replies go to the built-in engine unless the user chose another; it runs only once needed.
  // This blocks the worker while an engine starts, which is before the first network wait.
  auto engine = ensure_voice_engine_for(state, *cfg);
  if (!engine) co_return fail(std::move(engine).error());
  auto audio = co_await generate_tts_audio_with(*cfg, state.http, system_speech(), dirs.cache,
                                                std::move(text), std::move(emotion));
  // Whatever stopped it (an engine that is not there, refused the text or gave no sound), the
  // reply goes unspoken.
  if (!audio) co_return fail(std::move(audio).error().with_code(codes::kVoiceFailed));
  co_return std::move(*audio);
}

Result<Null> speak_text(AppState& state, std::string text) {
  auto cfg = state.config_snapshot();
  if (!cfg) return fail(std::move(cfg).error());
  auto tts = state.tts.lock();
  if (!tts) return fail(std::move(tts).error());
  // The configured rate as it is: only file synthesis tunes and clamps it.
  auto spoken = tts_speak(**tts, system_speech(), text, cfg->tts.voice, cfg->tts.rate);
  if (!spoken) {
    return fail(QuilloError::plain(spoken.error().text()).with_code(codes::kVoiceFailed));
  }
  return nullptr;
}

Result<Null> stop_speaking(AppState& state) {
  auto tts = state.tts.lock();
  if (!tts) return fail(std::move(tts).error());
  tts_stop(**tts);
  return nullptr;
}

Task<Result<std::string>> transcribe_audio(AppState& state, TranscribeRequest req) {
  auto cfg = state.config_snapshot();
  if (!cfg) co_return fail(std::move(cfg).error());
  const std::string base_url = proxy_base_url(*cfg);
  if (auto service = require_model_service(state, *cfg, process_env()); !service) {
    co_return fail(std::move(service).error());
  }
  if (auto proxy = ensure_proxy_for(state, base_url); !proxy) co_return fail(proxy.error());
  auto credentials = credentials_for_proxy(base_url, *state.vault);
  if (!credentials) co_return fail(std::move(credentials).error());
  auto transcript = co_await transcribe_openai(
      state.http, base_url, cfg->openai.transcription_model, std::move(req.audio_base64),
      std::move(req.mime_type), *credentials);
  if (!transcript) co_return fail(std::move(transcript).error());
  co_return std::move(*transcript);
}

}  // namespace pebblet
