#pragma once

// The speech program behind the engine, behind a small interface so that the engine's HTTP
// rules can be driven without it and the Open JTalk backend tested on its own.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "voice-engine/wav.hpp"

namespace pebblet::voice_engine {

// One run's voice settings, in Open JTalk's own terms.
struct JtalkSettings {
  double half_tones = 0.0;  // -fm
  double all_pass = 0.55;   // -a
  double intonation = 1.0;  // -jf
  int frame_period = 240;   // -p, samples per frame at 48 kHz: fewer samples, faster speech
};

struct SynthesisError {
  bool timed_out = false;
  std::string text;
};

// When a synthesis must have ended; Deadline::max() for none.
using Deadline = std::chrono::steady_clock::time_point;

class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  // Speaks one line of text (no line breaks, at most kMaxLineBytes bytes), or fails with
  // timed_out set when it cannot end by `deadline`.
  virtual Expected<Pcm, SynthesisError> synthesize(std::string_view line,
                                                   const JtalkSettings& settings,
                                                   Deadline deadline) const = 0;
};

// Open JTalk reads at most one line of about a kilobyte from its input; longer texts are spoken
// in pieces of this size.
inline constexpr std::size_t kMaxLineBytes = 900;

struct OpenJtalkPaths {
  std::filesystem::path program = "/usr/bin/open_jtalk";
  std::filesystem::path dictionary = "/var/lib/mecab/dic/open-jtalk/naist-jdic";
  std::filesystem::path voice =
      "/usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice";
};

// Runs the `open_jtalk` program once per call: an argument vector (no shell), the text in a file
// of a private temporary folder, the WAV written beside it, and the process killed when it runs
// past `time_limit` or the call's deadline, whichever comes first.
class OpenJtalk final : public Synthesizer {
 public:
  OpenJtalk(OpenJtalkPaths paths, std::chrono::milliseconds time_limit);

  // "" when the program, dictionary and voice are all there; otherwise what is missing.
  std::string check_installation() const;

  Expected<Pcm, SynthesisError> synthesize(std::string_view line, const JtalkSettings& settings,
                                           Deadline deadline) const override;

 private:
  OpenJtalkPaths paths_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace pebblet::voice_engine
