#pragma once

// Speech synthesis for replies: a VOICEVOX engine over HTTP (audio query, mood tuning,
// synthesis), or the system voice for any other engine setting. The result is a WAV either way.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/expected.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "net/http.hpp"
#include "platform/speech.hpp"

namespace pebblet {

// A WAV recording as it travels to the page.
struct TtsAudio {
  std::string audio_base64;  // standard Base64, padded, no line breaks
  std::string mime_type;     // always "audio/wav"
  friend bool operator==(const TtsAudio&, const TtsAudio&) = default;
};

// {"audio_base64": ..., "mime_type": ...}, in this order.
Json tts_audio_to_json(const TtsAudio& audio);

// Tunes the four prosody fields of an audio query for a mood (lower-cased with full Unicode
// rules, not trimmed): happy/joy/fun, angry, sad, surprised and confused each shift speed, pitch,
// intonation and volume, clamped to 0.5..2.0, -0.15..0.15, 0.5..2.0 and 0.0..2.0. Any other mood
// and no mood leave the query as it is; so does a query that is not an object.
void apply_voicevox_emotion(Json& query, const std::optional<std::string>& emotion);

// query[field] = clamp(current + delta, min, max) as a floating-point number, where current is the
// field's number (integers read as doubles) or 1.0 when it is missing or not a number. The value
// is raised to `min`, then lowered to `max`; a NaN bound is ignored. Non-objects are untouched.
void adjust_voicevox_field(Json& query, std::string_view field, double delta, double min,
                           double max);

// "422 Unprocessable Entity": the status and its standard reason phrase (the number alone when the
// status has none).
std::string status_with_reason(long status);

// The WAV bytes from the engine at `tts.base_url` for speaker `tts.voice`. The error is the text
// the page sees: the HTTP client's own error text, "voicevox audio_query failed: ...",
// "voicevox synthesis failed: ..." or the JSON decoder's text ("json error: nesting deeper than
// 256 levels" for an answer nested too deeply to be read safely).
Task<Result<std::string>> voicevox_wav(const HttpClient& http, TtsConfig tts, std::string text,
                                       std::optional<std::string> emotion);

// The body of generate_tts_audio once the configuration is copied: "voicevox" (exactly) asks the
// engine, any other engine uses `system` with the rate tuned to the mood and a work file in
// `cache_dir`. Both are coroutines taking their arguments by value: only `http` and `system` must
// outlive the task, and no thread waits while the engine is asked.
Task<Result<TtsAudio>> generate_tts_audio_with(QuilloConfig cfg, const HttpClient& http,
                                               const SpeechProgram& system,
                                               std::filesystem::path cache_dir, std::string text,
                                               std::optional<std::string> emotion);

}  // namespace pebblet
