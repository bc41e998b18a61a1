/*
 * Command handlers over the shared AppState: most first copy the configuration, then call the TTS,
 * system speech or transcription code, and turn each failure into a CommandError. Only the
 * configuration's lock is let go early; the tts guard lives until the handler returns.
 */
#include "voice/voice_commands.hpp"

#include "account/credentials.hpp"
#include "account/proxy_auth.hpp"
#include "platform/speech.hpp"
#include "voice/tts.hpp"

namespace pebblet {

namespace {

// A copy of the configuration in force; the lock is released before any slow work.
Expected<QuilloConfig, CommandError> copy_config(AppState& state) {
  // Taking the lock can fail, and its error is passed on as a CommandError.
  auto cfg = state.cfg.lock();
  if (!cfg) return Unexpected{CommandError(cfg.error())};
  // Copies the configuration, so the guard is released when this function returns.
  return **cfg;
}

}  // namespace

// Checks for a record, then reads audio_base64 and then mime_type; the first failure is returned
// unchanged.
Expected<TranscribeRequest, std::string> ArgType<TranscribeRequest>::read(const Json& v) {
  if (auto ok = expect_record(v, "TranscribeRequest"); !ok) return Unexpected{ok.error()};
  auto audio = read_field(v, "audio_base64", read_string);
  if (!audio) return Unexpected{std::move(audio).error()};
  auto mime = read_field(v, "mime_type", read_string);
  if (!mime) return Unexpected{std::move(mime).error()};
  return TranscribeRequest{std::move(*audio), std::move(*mime)};
}

CommandResult<TtsAudio> generate_tts_audio(AppState& state, const AppDirs& dirs, std::string text,
                                           std::optional<std::string> emotion) {
  auto cfg = copy_config(state);
  if (!cfg) return Unexpected{std::move(cfg).error()};
  auto audio =
      generate_tts_audio_with(*cfg, state.http, system_speech(), dirs.cache, text, emotion);
  if (!audio) return Unexpected{CommandError(std::move(audio).error())};
  return std::move(*audio);
}

CommandResult<Null> speak_text(AppState& state, std::string text) {
  auto cfg = copy_config(state);
  if (!cfg) return Unexpected{std::move(cfg).error()};
  // Held until return, so the speech object stays locked while tts_speak runs.
  auto tts = state.tts.lock();
  if (!tts) return Unexpected{CommandError(tts.error())};
  // The configured rate as it is: only file synthesis tunes and clamps it.
  auto spoken = tts_speak(**tts, system_speech(), text, cfg->tts.voice, cfg->tts.rate);
  if (!spoken) return Unexpected{CommandError(spoken.error().text())};
  return nullptr;
}

CommandResult<Null> stop_speaking(AppState& state) {
  auto tts = state.tts.lock();
  if (!tts) return Unexpected{CommandError(tts.error())};
  tts_stop(**tts);
  return nullptr;
}

CommandResult<std::string> transcribe_audio(AppState& state, TranscribeRequest req) {
  auto cfg = copy_config(state);
  if (!cfg) return Unexpected{std::move(cfg).error()};
  // Both the proxy address and the model come from the configuration copy; the credentials come
  // from the vault.
  const std::string base_url = proxy_base_url(*cfg);
  auto credentials = get_credentials(*state.vault);
  if (!credentials) return Unexpected{CommandError(credentials.error())};
  auto transcript = transcribe_openai(state.http, base_url, cfg->openai.transcription_model,
                                      req.audio_base64, req.mime_type, *credentials);
  if (!transcript) return Unexpected{CommandError(transcript.error())};
  return std::move(*transcript);
}

}  // namespace pebblet
