#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/voice_commands.hpp"
#include "core/base64.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "platform/speech.hpp"
#include "test_support.hpp"
#include "voice/tts.hpp"
#include "voice/voicevox.hpp"

namespace pebblet {
namespace {

namespace fs = std::filesystem;

// ---- rate tuning ----------------------------------------------------------------------------

struct RateCase {
  std::int32_t rate;
  std::optional<std::string> emotion;
  std::int32_t expected;
};

class AdjustedSayRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(AdjustedSayRate, AddsTheMoodsChangeAndClamps) {
  EXPECT_EQ(adjusted_say_rate(GetParam().rate, GetParam().emotion), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdjustedSayRate,
    ::testing::Values(RateCase{180, "angry", 220}, RateCase{390, "angry", 400},
                      RateCase{100, "sad", 80}, RateCase{180, "Happy", 205},
                      RateCase{180, "joy", 205}, RateCase{180, "FUN", 205},
                      RateCase{180, "surprised", 210}, RateCase{180, "confused", 165},
                      RateCase{180, "neutral", 180}, RateCase{180, std::nullopt, 180},
                      RateCase{180, " happy", 180}, RateCase{30, std::nullopt, 80},
                      RateCase{1000, std::nullopt, 400},
                      RateCase{std::numeric_limits<std::int32_t>::max(), "angry", 400},
                      RateCase{std::numeric_limits<std::int32_t>::min(), "sad", 80}));

// ---- stand-in programs ----------------------------------------------------------------------

// Puts a folder of stand-in programs first on PATH and restores PATH afterwards. Each stand-in is
// a shell script that appends its name and argument vector to a log, one line per run, with the
// arguments separated by "|".
class StandIns {
 public:
  StandIns() {
    const char* old = std::getenv("PATH");
    old_path_ = old ? std::optional<std::string>(old) : std::nullopt;
    fs::create_directories(bin());
    ::setenv("PATH", (bin().string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~StandIns() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path log() const { return dir_.path() / "programs.log"; }

  // `body` runs after the argument vector has been logged; "$LOG" names the log.
  void write(const std::string& name, const std::string& body) const {
    const auto path = bin() / name;
    test::write_file(path, "#!/bin/sh\nLOG='" + log().string() + "'\n{ printf '%s' '" + name +
                               "'; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> "
                               "\"$LOG\"\n" +
                               body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!fs::exists(log())) return out;
    std::istringstream in(test::read_file(log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Waits until the log holds `count` lines (a started child logs on its own time).
  std::vector<std::string> wait_for_lines(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto got = lines();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      got = lines();
    }
    return got;
  }

 private:
  test::TempDir dir_;
  std::optional<std::string> old_path_;
};

// A speaking program that says "ready" once it can be stopped, then talks for a long time, and
// logs "TERM" when it is stopped.
const std::string kLongUtterance =
    "trap 'echo TERM >> \"$LOG\"; kill $child 2>/dev/null; exit 0' TERM\n"
    "sleep 30 & child=$!\n"
    "echo ready >> \"$LOG\"\n"
    "wait $child";

// Writes what an AIFF-writing `say` would, at the path after "-o".
const std::string kSayWritesAiff =
    "prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && printf 'FORM-AIFF' > \"$a\"; prev=\"$a\"; "
    "done; exit 0";

// afconvert -f WAVE -d LEI16 IN OUT: needs IN, writes OUT.
const std::string kAfconvertWritesWav = "[ -f \"$5\" ] || exit 3; printf 'RIFF-WAV' > \"$6\"";

bool reaped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

class SayBackend : public ::testing::Test {
 protected:
  StandIns programs_;
  test::TempDir work_;
  std::unique_ptr<SpeechProgram> say_ = make_say_speech();
};

TEST_F(SayBackend, SpeaksWithVoiceRateAndTheTextAfterTheMarker) {
  programs_.write("say", "exit 0");
  TtsState state;
  ASSERT_TRUE(tts_speak(state, *say_, "-list item", "Kyoko", -5));
  ASSERT_TRUE(state.pid);
  EXPECT_EQ(programs_.wait_for_lines(1),
            std::vector<std::string>{"say|-v|Kyoko|-r|-5|--|-list item"});
  tts_stop(state);
}

TEST_F(SayBackend, ANewUtteranceStopsThePreviousOneFirst) {
  programs_.write("say", kLongUtterance);
  TtsState state;
  ASSERT_TRUE(tts_speak(state, *say_, "first", "v", 180));
  const pid_t first = *state.pid;
  programs_.wait_for_lines(2);
  ASSERT_TRUE(tts_speak(state, *say_, "second", "v", 180));
  ASSERT_TRUE(state.pid);
  EXPECT_NE(*state.pid, first);
  EXPECT_TRUE(reaped(first));
  EXPECT_EQ(programs_.wait_for_lines(5),
            (std::vector<std::string>{"say|-v|v|-r|180|--|first", "ready", "TERM",
                                      "say|-v|v|-r|180|--|second", "ready"}));

  const pid_t second = *state.pid;
  tts_stop(state);
  EXPECT_EQ(state.pid, std::nullopt);
  EXPECT_TRUE(reaped(second));
  EXPECT_EQ(programs_.lines().back(), "TERM");
}

TEST_F(SayBackend, StopWithNothingSpeakingDoesNothing) {
  TtsState state;
  tts_stop(state);
  EXPECT_EQ(state.pid, std::nullopt);
}

TEST_F(SayBackend, StopAfterTheUtteranceEndedOnlyReapsIt) {
  programs_.write("say", "exit 0");
  TtsState state;
  ASSERT_TRUE(tts_speak(state, *say_, "short", "v", 180));
  const pid_t pid = *state.pid;
  // Wait for the end without reaping, as a finished utterance sits until the next stop.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  tts_stop(state);
  EXPECT_EQ(state.pid, std::nullopt);
  EXPECT_TRUE(reaped(pid));
}

TEST_F(SayBackend, AProgramThatCannotStartLeavesNoPid) {
  // A PATH without `say` on it.
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", work_.path().c_str(), 1);
  TtsState state;
  auto spoken = tts_speak(state, *say_, "hi", "v", 180);
  auto written = synthesize_wav_to_path(*say_, "hi", "v", 180, work_.path() / "out.wav");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(state.pid, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "No such file or directory (os error 2)");
}

TEST_F(SayBackend, SynthesisRunsSayIntoAiffThenAfconvertIntoWav) {
  programs_.write("say", kSayWritesAiff);
  programs_.write("afconvert", kAfconvertWritesWav);
  const auto wav = work_.path() / "reply.wav";
  ASSERT_TRUE(synthesize_wav_to_path(*say_, "-dash first", "Kyoko", 205, wav));
  const auto aiff = (work_.path() / "reply.aiff").string();
  EXPECT_EQ(programs_.lines(),
            (std::vector<std::string>{"say|-v|Kyoko|-r|205|-o|" + aiff + "|--|-dash first",
                                      "afconvert|-f|WAVE|-d|LEI16|" + aiff + "|" + wav.string()}));
  EXPECT_EQ(test::read_file(wav), "RIFF-WAV");
  EXPECT_EQ(files_in(work_.path()), std::vector<fs::path>{wav});
}

TEST_F(SayBackend, AFailedSayIsReportedAndNothingIsConverted) {
  programs_.write("say", "exit 1");
  programs_.write("afconvert", kAfconvertWritesWav);
  auto written = synthesize_wav_to_path(*say_, "hi", "NoSuchVoice", 180, work_.path() / "x.wav");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "say command failed");
  EXPECT_EQ(programs_.lines().size(), 1u);
}

TEST_F(SayBackend, AFailedConversionLeavesNoAiffBehind) {
  programs_.write("say", kSayWritesAiff);
  programs_.write("afconvert", "exit 1");
  auto written = synthesize_wav_to_path(*say_, "hi", "v", 180, work_.path() / "x.wav");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "afconvert command failed");
  EXPECT_EQ(programs_.lines().size(), 2u);
  EXPECT_TRUE(files_in(work_.path()).empty());
}

TEST_F(SayBackend, AFailingSignalCountsAsFailure) {
  programs_.write("say", "kill -KILL $$");
  auto written = synthesize_wav_to_path(*say_, "hi", "v", 180, work_.path() / "x.wav");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "say command failed");
}

TEST_F(SayBackend, ATextWithNulIsRefusedInsteadOfCut) {
  programs_.write("say", "exit 0");
  TtsState state;
  auto spoken = tts_speak(state, *say_, std::string("hi\0there", 8), "v", 180);
  ASSERT_FALSE(spoken);
  EXPECT_EQ(state.pid, std::nullopt);
  EXPECT_TRUE(programs_.lines().empty());
}

// ---- generate_tts_audio on the system voice -------------------------------------------------

class SystemVoiceAudio : public SayBackend {
 protected:
  void SetUp() override {
    programs_.write("say", kSayWritesAiff);
    programs_.write("afconvert", kAfconvertWritesWav);
    cfg_.tts.engine = "say";
    cfg_.tts.voice = "Kyoko";
    cfg_.tts.rate = 180;
    cfg_.tts.base_url = engine_.base_url();
  }

  fs::path cache() const { return work_.path() / "nested" / "cache"; }

  testing::FakeServer engine_;
  HttpClient http_;
  QuilloConfig cfg_ = default_config();
};

TEST_F(SystemVoiceAudio, TunesTheRateUsesAFileOfItsOwnAndRemovesIt) {
  auto audio = sync_wait(generate_tts_audio_with(cfg_, http_, *say_, cache(), "hello", "angry"));
  ASSERT_TRUE(audio) << audio.error().display();
  EXPECT_EQ(audio->audio_base64, base64_encode("RIFF-WAV"));
  EXPECT_EQ(audio->mime_type, "audio/wav");

  const auto lines = programs_.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string dir = cache().string();
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  std::smatch say_match;
  ASSERT_TRUE(std::regex_match(lines[0], say_match,
                               std::regex("say\\|-v\\|Kyoko\\|-r\\|220\\|-o\\|" + dir + "/tts-(" +
                                          uuid + ")\\.aiff\\|--\\|hello")))
      << lines[0];
  const std::string stem = dir + "/tts-" + say_match[1].str();
  EXPECT_EQ(lines[1], "afconvert|-f|WAVE|-d|LEI16|" + stem + ".aiff|" + stem + ".wav");
  EXPECT_TRUE(files_in(cache()).empty());
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(SystemVoiceAudio, OnlyTheExactEngineNameReachesVoicevox) {
  for (const char* engine : {"VOICEVOX", "voicevox ", "", "espeak"}) {
    cfg_.tts.engine = engine;
    auto audio =
        sync_wait(generate_tts_audio_with(cfg_, http_, *say_, cache(), "hello", std::nullopt));
    ASSERT_TRUE(audio) << engine << ": " << audio.error().display();
  }
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(SystemVoiceAudio, FailuresComeBackAsTheirTexts) {
  programs_.write("afconvert", "exit 1");
  auto audio =
      sync_wait(generate_tts_audio_with(cfg_, http_, *say_, cache(), "hello", std::nullopt));
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().display(), "afconvert command failed");

  // A cache location that cannot be a directory.
  test::write_file(work_.path() / "file", "x");
  audio = sync_wait(generate_tts_audio_with(cfg_, http_, *say_, work_.path() / "file" / "cache",
                                            "hello", std::nullopt));
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().display(), "Not a directory (os error 20)");
}

TEST_F(SystemVoiceAudio, ConcurrentCallsDoNotShareFiles) {
  std::vector<std::thread> threads;
  std::vector<Result<TtsAudio>> results(4, fail(QuilloError::plain("not run")));
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] =
          sync_wait(generate_tts_audio_with(cfg_, http_, *say_, cache(), "hello", std::nullopt));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().display();
  EXPECT_TRUE(files_in(cache()).empty());
}

// ---- the speak_text and stop_speaking commands (pebblet-voice stand-in) ---------------------

using test::poison;

class SpeechCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = default_config();
    cfg.tts.voice = "46";
    cfg.tts.rate = 1000;  // as configured: the engine's speed range is the only bound
    auto db = Db::open(home_.path() / "data");
    ASSERT_TRUE(db);
    state_ = std::make_unique<AppState>(cfg, std::move(*db), std::make_unique<MemoryVault>());
    // No pebblet-voice beside the test program: the system voice finds this one through PATH.
    programs_.write("pebblet-voice", kLongUtterance);
  }
  void TearDown() override {
    if (state_ && !state_->tts.poisoned()) (void)stop_speaking(*state_);
  }

  StandIns programs_;
  test::TempDir home_;
  std::unique_ptr<AppState> state_;
};

TEST_F(SpeechCommands, SpeakTextUsesTheConfiguredVoiceAndRate) {
  ASSERT_TRUE(speak_text(*state_, "-こんにちは"));
  EXPECT_EQ(programs_.wait_for_lines(2),
            (std::vector<std::string>{
                "pebblet-voice|--speak|--style|46|--speed|2.000|--|-こんにちは", "ready"}));
  ASSERT_TRUE(stop_speaking(*state_));
  EXPECT_EQ(programs_.lines().back(), "TERM");
  auto tts = state_->tts.lock();
  ASSERT_TRUE(tts);
  EXPECT_EQ((*tts)->pid, std::nullopt);
}

TEST_F(SpeechCommands, PoisonedLocksFailWithTheirMessages) {
  poison(state_->cfg);
  auto spoken = speak_text(*state_, "hi");
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().display(), "cfg lock poisoned");

  poison(state_->tts);
  auto stopped = stop_speaking(*state_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "tts lock poisoned");
  EXPECT_TRUE(programs_.lines().empty());
}

TEST_F(SpeechCommands, SpeakTextWithABrokenSpeechLockStartsNothing) {
  poison(state_->tts);
  auto spoken = speak_text(*state_, "hi");
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().display(), "tts lock poisoned");
  EXPECT_TRUE(programs_.lines().empty());
}

// ---- Open JTalk for real --------------------------------------------------------------------

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// A RIFF/WAVE file of 16-bit PCM whose data chunk is not empty and fits the file.
void expect_pcm16_wav(const std::string& wav) {
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  std::size_t at = 12;
  bool saw_format = false;
  while (at + 8 <= wav.size()) {
    const std::string id = wav.substr(at, 4);
    const std::uint32_t size = le32(wav, at + 4);
    if (id == "fmt ") {
      EXPECT_EQ(le16(wav, at + 8), 1) << "PCM";
      EXPECT_EQ(le16(wav, at + 22), 16) << "bits per sample";
      saw_format = true;
    } else if (id == "data") {
      EXPECT_TRUE(saw_format);
      EXPECT_GT(size, 1000u);
      EXPECT_LE(at + 8 + size, wav.size());
      return;
    }
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "no data chunk";
}

// Seconds of sound in a WAV whose format chunk comes first, as the engine writes it.
double wav_seconds(const std::string& wav) {
  return static_cast<double>(le32(wav, 40)) / le32(wav, 28);
}

// The system voice for real: Open JTalk through the built engine's one-shot modes.
class OpenJtalkBackend : public ::testing::Test {
 protected:
  test::TempDir work_;
  std::unique_ptr<SpeechProgram> voice_ = make_open_jtalk_speech(PEBBLET_VOICE_BIN);
};

TEST_F(OpenJtalkBackend, WritesJapaneseAsAPcmWav) {
  for (const std::string text : {"こんにちは、今日はいい天気なのだ。", "-h から始まる文です。"}) {
    const auto wav = work_.path() / "out.wav";
    auto written = synthesize_wav_to_path(*voice_, text, "3", 180, wav);
    ASSERT_TRUE(written) << written.error().text();
    const std::string bytes = test::read_file(wav);
    expect_pcm16_wav(bytes);
    EXPECT_GT(wav_seconds(bytes), 0.8) << text;
    fs::remove(wav);
  }
}

TEST_F(OpenJtalkBackend, AnUnknownVoiceFailsLikeSayAndLeavesNoFile) {
  for (const char* voice : {"9999", "ja"}) {
    const auto wav = work_.path() / "none.wav";
    auto written = synthesize_wav_to_path(*voice_, "こんにちは", voice, 180, wav);
    ASSERT_FALSE(written) << voice;
    EXPECT_EQ(written.error().text(), "say command failed");
    EXPECT_TRUE(files_in(work_.path()).empty()) << voice;
  }
}

TEST_F(OpenJtalkBackend, TheMoodSetsThePaceAndTheCacheIsLeftEmpty) {
  auto cfg = default_config();
  cfg.tts.engine = "system";
  HttpClient http;
  const auto cache = work_.path() / "cache";
  const std::string text = "今日はとても楽しい一日だったのだ。また明日も遊ぼうね。";
  double seconds[2] = {};
  const char* moods[2] = {"happy", "sad"};
  for (int i = 0; i < 2; ++i) {
    auto audio = sync_wait(generate_tts_audio_with(cfg, http, *voice_, cache, text, moods[i]));
    ASSERT_TRUE(audio) << audio.error().display();
    auto wav = base64_decode(audio->audio_base64);
    ASSERT_TRUE(wav);
    expect_pcm16_wav(*wav);
    seconds[i] = wav_seconds(*wav);
  }
  // happy is 205 words a minute, sad 145: the happy reading is clearly the shorter.
  EXPECT_LT(seconds[0] * 1.2, seconds[1]) << seconds[0] << " s against " << seconds[1] << " s";
  EXPECT_TRUE(files_in(cache).empty());
}

TEST_F(OpenJtalkBackend, StoppingEndsTheEngineAndItsPlayer) {
  // A player that plays for a long time, found first on PATH.
  StandIns programs;
  programs.write("pw-play", kLongUtterance);
  TtsState state;
  ASSERT_TRUE(tts_speak(state, *voice_, "長いお話をするのだ。", "3", 180));
  const auto lines = programs.wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("pw-play|", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "ready");
  const pid_t pid = *state.pid;
  tts_stop(state);
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(programs.wait_for_lines(3).back(), "TERM");
}

}  // namespace
}  // namespace pebblet
