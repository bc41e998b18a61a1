// The macOS backend: `say` speaks or writes AIFF, `afconvert` turns the AIFF into WAV.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/speech.hpp"
#include "platform/speech_process.hpp"

namespace pebblet {

namespace {

std::vector<std::string> say_command(const std::string& text, const std::string& voice,
                                     std::int32_t rate, const std::filesystem::path* aiff_path) {
  std::vector<std::string> argv{"say", "-v", voice, "-r", std::to_string(rate)};
  if (aiff_path != nullptr) {
    argv.emplace_back("-o");
    argv.push_back(aiff_path->string());
  }
  argv.emplace_back("--");
  argv.push_back(text);
  return argv;
}

class SaySpeech final : public SpeechProgram {
 public:
  Result<pid_t> speak(const std::string& text, const std::string& voice,
                      std::int32_t rate) const override {
    return speech_detail::start_program(say_command(text, voice, rate, nullptr));
  }

  Status synthesize(const std::string& text, const std::string& voice, std::int32_t rate,
                    const std::filesystem::path& wav_path) const override {
    auto aiff_path = wav_path;
    aiff_path.replace_extension("aiff");

    auto said = speech_detail::run_program(say_command(text, voice, rate, &aiff_path));
    if (!said) return fail(std::move(said).error());
    if (!*said) return fail(QuilloError::io("say command failed"));

    auto converted = speech_detail::run_program(
        {"afconvert", "-f", "WAVE", "-d", "LEI16", aiff_path.string(), wav_path.string()});
    if (!converted) return fail(std::move(converted).error());
    std::error_code ignored;
    std::filesystem::remove(aiff_path, ignored);
    if (!*converted) return fail(QuilloError::io("afconvert command failed"));
    return {};
  }
};

}  // namespace

std::unique_ptr<SpeechProgram> make_say_speech() {
  return std::make_unique<SaySpeech>();
}

}  // namespace pebblet
