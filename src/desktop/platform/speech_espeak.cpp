// The espeak-ng backend: one program speaks and writes the WAV file itself.

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/speech.hpp"
#include "platform/speech_process.hpp"

namespace pebblet {

namespace {

class EspeakSpeech final : public SpeechProgram {
 public:
  Result<pid_t> speak(const std::string& text, const std::string& voice,
                      std::int32_t rate) const override {
    return speech_detail::start_program(
        {"espeak-ng", "-v", voice, "-s", std::to_string(rate), "--", text});
  }

  Status synthesize(const std::string& text, const std::string& voice, std::int32_t rate,
                    const std::filesystem::path& wav_path) const override {
    auto ok = speech_detail::run_program({"espeak-ng", "-v", voice, "-s", std::to_string(rate),
                                          "-w", wav_path.string(), "--", text});
    if (!ok) return fail(std::move(ok).error());
    if (!*ok) {
      // A half-written file is of no use to anyone.
      std::error_code ignored;
      std::filesystem::remove(wav_path, ignored);
      // The same text as the say backend: callers and the page need not know which one ran.
      return fail(QuilloError::io("say command failed"));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<SpeechProgram> make_espeak_speech() {
  return std::make_unique<EspeakSpeech>();
}

}  // namespace pebblet
