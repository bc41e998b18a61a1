#pragma once

// The voice commands of the command table.

#include <optional>
#include <string>

#include "app/command.hpp"
#include "voice/transcribe.hpp"
#include "voice/voicevox.hpp"

namespace pebblet {

// `req` of transcribe_audio: an object with the two string fields; other keys are ignored.
template <>
struct ArgType<TranscribeRequest> {
  static Expected<TranscribeRequest, std::string> read(const Json& v);
};

// Found by the command binding through argument-dependent lookup.
inline Json result_to_json(const TtsAudio& audio) {
  return tts_audio_to_json(audio);
}

// WAV of `text` in the configured voice, tuned to `emotion` (asynchronous).
Task<Result<TtsAudio>> generate_tts_audio(AppState& state, const AppDirs& dirs, std::string text,
                                          std::optional<std::string> emotion);
// Speaks through the system voice, cutting off what it was saying (synchronous).
Result<Null> speak_text(AppState& state, std::string text);
// Stops the system voice, if it is speaking (synchronous).
Result<Null> stop_speaking(AppState& state);
// The trimmed transcript of a recording (asynchronous).
Task<Result<std::string>> transcribe_audio(AppState& state, TranscribeRequest req);

}  // namespace pebblet
