#pragma once

// The VOICEVOX engine's HTTP interface as plain functions from a request's parts to a reply, kept
// apart from the HTTP server so that its rules read in one place. Errors are values (ApiError);
// they become VOICEVOX's JSON error body, {"detail": "..."}, only in error_reply().

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "voice-engine/synthesizer.hpp"
#include "voice-engine/voices.hpp"

namespace pebblet::voice_engine {

// Limits on what a client may send. Texts are counted in Unicode scalar values.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxTextChars = 1000;
// The one-shot modes (pebblet-voice --speak / --write) read whole chat replies.
inline constexpr std::size_t kMaxSpeechChars = 20000;

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
};

struct ApiError {
  int status;
  std::string detail;
};

Reply error_reply(const ApiError& error);

// Everything one synthesis needs, checked: the work a worker does with it cannot fail on input.
struct SynthesisJob {
  std::string text;  // valid UTF-8, no control characters, line breaks already made spaces
  JtalkSettings jtalk;
  double volume = 1.0;
  double pre_silence_s = 0.1;
  double post_silence_s = 0.1;
  int sampling_rate = 24000;
  bool stereo = false;
};

Reply version_reply();
Reply speakers_reply();

// POST /audio_query. The AudioQuery carries the text itself under "pebblet_text" (and, for a
// person reading the query, under "kana"), since /synthesis receives nothing else.
Reply audio_query_reply(const std::optional<std::string>& text,
                        const std::optional<std::string>& speaker);

// POST /synthesis, first half: checks the speaker and the AudioQuery body.
Expected<SynthesisJob, ApiError> prepare_synthesis(const std::optional<std::string>& speaker,
                                                   std::string_view body);

// POST /synthesis, second half: the WAV reply (or a 500 error reply, or 504 when it cannot end by
// `deadline`). Slow: run on a worker.
Reply synthesize_reply(const Synthesizer& synthesizer, const SynthesisJob& job,
                       Deadline deadline = Deadline::max());

// A one-shot speech: the style and the text (up to `max_chars` characters) checked as
// /audio_query checks them, `speed` meaning what speedScale means, everything else /synthesis's
// defaults (24 kHz mono, 0.1 s of silence before and after).
Expected<SynthesisJob, ApiError> prepare_speech(std::string_view text, int style_id, double speed,
                                                std::size_t max_chars);

// The job's speech as the bytes of a WAV file, or timed_out when it cannot end by `deadline`.
// Slow.
Expected<std::string, SynthesisError> synthesize_wav(const Synthesizer& synthesizer,
                                                     const SynthesisJob& job,
                                                     Deadline deadline = Deadline::max());

// The text split into pieces of at most `max_bytes` bytes for Open JTalk, cut after sentence
// ends where possible, then after commas and spaces, else between characters. Blank pieces are
// dropped.
std::vector<std::string> split_for_synthesis(std::string_view text, std::size_t max_bytes);

}  // namespace pebblet::voice_engine
