// The Open JTalk backend, through the built-in engine's one-shot modes: `pebblet-voice --speak`
// synthesises and plays, `pebblet-voice --write FILE` writes the WAV. The engine holds the voice
// table and the speed rule, so the system voice sounds like the built-in engine's voices.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/speech.hpp"
#include "platform/speech_process.hpp"

namespace pebblet {

namespace {

// Words per minute at which the engine speaks at its own pace: the configured default rate.
constexpr double kNaturalRate = 180.0;

std::string speed_for(std::int32_t rate) {
  const double speed = std::clamp(static_cast<double>(rate) / kNaturalRate, 0.5, 2.0);
  char text[16];
  std::snprintf(text, sizeof text, "%.3f", speed);
  return text;
}

class OpenJtalkSpeech final : public SpeechProgram {
 public:
  explicit OpenJtalkSpeech(std::filesystem::path program) : program_(std::move(program)) {}

  Result<pid_t> speak(const std::string& text, const std::string& voice,
                      std::int32_t rate) const override {
    return speech_detail::start_program(command({"--speak"}, text, voice, rate));
  }

  Status synthesize(const std::string& text, const std::string& voice, std::int32_t rate,
                    const std::filesystem::path& wav_path) const override {
    auto ok =
        speech_detail::run_program(command({"--write", wav_path.string()}, text, voice, rate));
    if (!ok) return fail(std::move(ok).error());
    if (!*ok) {
      // The engine leaves no file behind; this only guards against a stray one.
      std::error_code ignored;
      std::filesystem::remove(wav_path, ignored);
      // The same text as the say backend: callers and the page need not know which one ran.
      return fail(QuilloError::io("say command failed"));
    }
    return {};
  }

 private:
  // The voice is an engine style id; none means the engine's default voice.
  std::vector<std::string> command(std::vector<std::string> mode, const std::string& text,
                                   const std::string& voice, std::int32_t rate) const {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    if (!voice.empty()) {
      argv.emplace_back("--style");
      argv.push_back(voice);
    }
    argv.emplace_back("--speed");
    argv.push_back(speed_for(rate));
    argv.emplace_back("--");
    argv.push_back(text);
    return argv;
  }

  std::filesystem::path program_;
};

}  // namespace

std::unique_ptr<SpeechProgram> make_open_jtalk_speech(std::filesystem::path program) {
  return std::make_unique<OpenJtalkSpeech>(std::move(program));
}

}  // namespace pebblet
