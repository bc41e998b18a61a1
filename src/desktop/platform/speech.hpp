#pragma once

// The operating system's speech programs, run as child processes: live speaking through the
// speakers, and file synthesis into a 16-bit little-endian PCM WAV file. Two backends:
//   - Open JTalk (Linux), through the built-in engine's one-shot modes:
//     `pebblet-voice --speak [--style VOICE] --speed S -- TEXT` plays the speech, and
//     `pebblet-voice --write FILE.wav [--style VOICE] --speed S -- TEXT` writes it; VOICE is one
//     of the engine's style ids and S is the rate over 180 words per minute, within 0.5..2.
//   - say + afconvert (macOS): `say -v VOICE -r RATE [-o FILE.aiff] -- TEXT`, then
//     `afconvert -f WAVE -d LEI16 FILE.aiff FILE.wav`. Built on every platform so that it can be
//     tested with stand-in programs.
// Programs are found through PATH and get the host's environment, working directory and standard
// streams. Arguments are passed as a vector, never through a shell, and the text always follows
// "--", so a text that begins with "-" is spoken instead of being read as an option.
//
// Failures are Io errors whose text() is what the user sees: the system's message when a program
// cannot be started, "say command failed" (for either backend) or "afconvert command failed" when
// it ran without success.

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace pebblet {

class SpeechProgram {
 public:
  virtual ~SpeechProgram() = default;

  // Starts speaking and returns as soon as the program has started, with its process id. The
  // caller owns the child and ends it with stop_speech_process().
  virtual Result<pid_t> speak(const std::string& text, const std::string& voice,
                              std::int32_t rate) const = 0;

  // Writes the speech as a WAV file at `wav_path` and waits until it is complete. Blocking.
  virtual Status synthesize(const std::string& text, const std::string& voice, std::int32_t rate,
                            const std::filesystem::path& wav_path) const = 0;
};

// `program` is pebblet-voice: a path, or a name looked up in PATH.
std::unique_ptr<SpeechProgram> make_open_jtalk_speech(std::filesystem::path program);
std::unique_ptr<SpeechProgram> make_say_speech();

// The platform's own voice: say + afconvert on macOS, Open JTalk through the pebblet-voice
// installed beside this program elsewhere.
const SpeechProgram& system_speech();

// Ends a child started by SpeechProgram::speak and reaps it. A child that has already finished is
// only reaped, never signalled, and a pid that is not (or no longer) our child is left alone, so a
// pid the system may have handed to another process is never signalled. Reports nothing.
void stop_speech_process(pid_t pid);

}  // namespace pebblet
