#pragma once

// The system voice: live speaking with one remembered process (TtsState), and file synthesis into
// a WAV file with the speaking rate tuned to the reply's mood.

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/expected.hpp"
#include "platform/speech.hpp"

namespace pebblet {

// The running system-voice process, if any.
struct TtsState {
  std::optional<pid_t> pid;
};

// Full Unicode lower-casing, as mood labels are matched: "Happy" and "HAPPY" are "happy". No
// trimming: " happy" stays different.
std::string lowercase_emotion(std::string_view emotion);

// The speaking rate for a mood: +25 happy/joy/fun, +40 angry, +30 surprised, -35 sad,
// -15 confused, 0 otherwise; then kept within 80..400 words per minute.
std::int32_t adjusted_say_rate(std::int32_t rate, const std::optional<std::string>& emotion);

// TtsState's operations. tts_speak stops the current utterance first, so at most one runs, then
// starts the program without waiting for it; on failure `pid` stays empty. tts_stop takes the pid
// out of the state and ends that process (nothing when it has already finished).
Status tts_speak(TtsState& state, const SpeechProgram& program, const std::string& text,
                 const std::string& voice, std::int32_t rate);
void tts_stop(TtsState& state);

// Writes the speech at `path` as WAV. Blocking: run it on a thread for blocking work.
Status synthesize_wav_to_path(const SpeechProgram& program, const std::string& text,
                              const std::string& voice, std::int32_t rate,
                              const std::filesystem::path& path);

// The WAV bytes of `text` in the system voice. The work file "tts-<uuid>.wav" lives in
// `cache_dir` (created when missing) only for this call: the synthesis and the reading run on a
// thread of their own, away from the command workers, and the file is deleted once read. The
// error is the text the page sees.
Result<std::string> system_voice_wav(const SpeechProgram& program,
                                     const std::filesystem::path& cache_dir,
                                     const std::string& text, const std::string& voice,
                                     std::int32_t rate);

}  // namespace pebblet
