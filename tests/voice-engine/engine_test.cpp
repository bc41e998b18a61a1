/*
 * Tests the voice engine from request to failure: audio_query_reply builds a query for a text,
 * prepare_synthesis checks its fields and turns prosody into Open JTalk settings, and
 * prepare_speech checks one-shot speech and must match that HTTP path. split_for_synthesis is
 * checked for byte limits and lossless rejoining. synthesize_reply is driven by a synthesizer that
 * always fails, to pin the HTTP status for each kind of failure. OpenJtalk is run against a
 * throwaway shell script standing in for the program, to exercise its own time limit, the caller's
 * deadline and a nonzero exit status.
 */
#include "voice-engine/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/json.hpp"

namespace pebblet::voice_engine {
namespace {

// Every test starts from the query built here with style "3". EXPECT is used rather than ASSERT
// because a function returning a value cannot use ASSERT, so a bad reply still reaches Json::parse
// with its body printed.
Json query_for(const std::string& text) {
  const Reply r = audio_query_reply(text, "3");
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body);
}

TEST(Engine, ProsodyBecomesOpenJtalkSettings) {
  Json q = query_for("こんにちは");
  auto base = prepare_synthesis("11", dump_compact(q));  // 玄野武宏: the recording as it is
  ASSERT_TRUE(base) << base.error().detail;
  // At speed 1.0 the frame period is 240; it is divided by the speed, so 1.5 gives 240 / 1.5 = 160
  // below.
  EXPECT_EQ(base->jtalk.frame_period, 240);
  EXPECT_DOUBLE_EQ(base->jtalk.half_tones, 0.0);

  q["speedScale"] = 1.5;
  // The pitch shift in half-tones is 12 × log2(e^0.15) = 12 × 0.15 / ln 2 ≈ 2.60.
  q["pitchScale"] = 0.15;
  q["intonationScale"] = 0.0;
  q["volumeScale"] = 0.5;
  // The sampling rate is carried on the job, not in the Open JTalk settings.
  q["outputSamplingRate"] = 16000;
  auto tuned = prepare_synthesis("11", dump_compact(q));
  ASSERT_TRUE(tuned) << tuned.error().detail;
  EXPECT_EQ(tuned->jtalk.frame_period, 160);
  EXPECT_NEAR(tuned->jtalk.half_tones, 2.6, 0.01);  // e^0.15 = 1.16: 2.6 half-tones up
  EXPECT_DOUBLE_EQ(tuned->jtalk.intonation, 0.0);
  EXPECT_DOUBLE_EQ(tuned->volume, 0.5);
  EXPECT_EQ(tuned->sampling_rate, 16000);
}

TEST(Engine, LineBreaksBecomeSpacesAndTheTextIsTrimmed) {
  // The text opens with an ideographic space and ends with CR LF and a tab; all of these are
  // trimmed, and the inner line break becomes one space.
  const Json q = query_for("　一行目\n二行目\r\n\t");
  EXPECT_EQ(q["pebblet_text"], "一行目 二行目");
}

TEST(Engine, QueryFieldsAreChecked) {
  struct Case {
    const char* name;
    const char* field;
    Json value;
  };
  // Each case breaks exactly one field, and every one must be refused with 422.
  const Case cases[] = {
      {"speed too fast", "speedScale", 5.0},
      {"speed as text", "speedScale", "fast"},
      {"pitch too high", "pitchScale", 3.0},
      {"negative volume", "volumeScale", -1.0},
      {"long lead-in", "prePhonemeLength", 60.0},
      {"rate not integer", "outputSamplingRate", 24000.5},
      {"rate too high", "outputSamplingRate", 192000},
      {"stereo as number", "outputStereo", 1},
      {"text not string", "pebblet_text", 5},
      {"text empty", "pebblet_text", ""},
  };
  for (const Case& c : cases) {
    // A fresh query on each pass keeps earlier cases from leaving a second bad field behind.
    Json q = query_for("こんにちは");
    q[c.field] = c.value;
    auto job = prepare_synthesis("3", dump_compact(q));
    ASSERT_FALSE(job) << c.name;
    EXPECT_EQ(job.error().status, 422) << c.name;
  }
}

TEST(Engine, SplitsLongTextAtSentenceEndsWithinTheLimit) {
  const std::string sentence = "今日はいい天気ですね。";  // 11 characters, 33 bytes
  std::string text;
  for (int i = 0; i < 40; ++i) text += sentence;
  // The limit is in bytes: with 33-byte sentences, a piece can hold at most three of them (99
  // bytes).
  const auto pieces = split_for_synthesis(text, 100);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 100u);
    EXPECT_TRUE(p.ends_with("。")) << p;
    joined += p;
  }
  // Rejoining the pieces must give back the exact text, so no cut may drop or add anything.
  EXPECT_EQ(joined, text);

  // No break anywhere: cut between characters, never inside one.
  const std::string run(300, 'a');
  // These kana are 3 bytes each, and 100 is not a multiple of 3, so a cut at exactly 100 bytes
  // would fall inside a character.
  const std::string kana = "あいうえお" + std::string() + "かきくけこ";
  std::string long_kana;
  for (int i = 0; i < 30; ++i) long_kana += kana;
  for (const std::string& t : {run, long_kana}) {
    std::string back;
    for (const auto& p : split_for_synthesis(t, 100)) {
      EXPECT_LE(p.size(), 100u);
      back += p;
    }
    EXPECT_EQ(back, t);
  }
  EXPECT_EQ(split_for_synthesis("短い", 100), std::vector<std::string>{"短い"});
}

TEST(Engine, OneShotSpeechIsCheckedAndVoicedAsTheHttpInterfaceDoes) {
  Json q = query_for("一行目\n二行目");
  q["speedScale"] = 1.5;
  const auto http = prepare_synthesis("11", dump_compact(q));
  // prepare_speech takes the style as an integer, plus a speed and a character limit; with the
  // same speed it must produce the same Open JTalk settings as the query path.
  const auto speech = prepare_speech("一行目\n二行目", 11, 1.5, kMaxSpeechChars);
  ASSERT_TRUE(http);
  ASSERT_TRUE(speech) << speech.error().detail;
  EXPECT_EQ(speech->text, "一行目 二行目");
  EXPECT_EQ(speech->jtalk.frame_period, http->jtalk.frame_period);
  EXPECT_DOUBLE_EQ(speech->jtalk.half_tones, http->jtalk.half_tones);
  EXPECT_DOUBLE_EQ(speech->jtalk.all_pass, http->jtalk.all_pass);
  EXPECT_DOUBLE_EQ(speech->jtalk.intonation, http->jtalk.intonation);
  // The one-shot path gives 24 kHz mono output with 0.1 s of silence on each side.
  EXPECT_EQ(speech->sampling_rate, 24000);
  EXPECT_FALSE(speech->stereo);
  EXPECT_DOUBLE_EQ(speech->pre_silence_s, 0.1);
  EXPECT_DOUBLE_EQ(speech->post_silence_s, 0.1);

  std::string longest;
  // The limit counts characters, not bytes: this is kMaxSpeechChars characters but three times as
  // many bytes, and it must still pass.
  for (std::size_t i = 0; i < kMaxSpeechChars; ++i) longest += "あ";
  EXPECT_TRUE(prepare_speech(longest, 3, 1.0, kMaxSpeechChars));

  struct Case {
    const char* name;
    std::string text;
    int style;
    double speed;
    const char* detail;
  };
  const Case cases[] = {
      {"one character too many", longest + "あ", 3, 1.0, "longer than 20000 characters"},
      {"unknown style", "はい", 999, 1.0, "no style with id 999"},
      {"too slow", "はい", 3, 0.49, "speed must be within 0.5..2"},
      {"too fast", "はい", 3, 2.01, "speed must be within 0.5..2"},
      {"not a number", "はい", 3, std::nan(""), "speed must be within"},
      {"blank", " \t　", 3, 1.0, "text is empty"},
      {"control character",
       "a\x1b"
       "b",
       3, 1.0, "control characters"},
  };
  for (const Case& c : cases) {
    const auto job = prepare_speech(c.text, c.style, c.speed, kMaxSpeechChars);
    ASSERT_FALSE(job) << c.name;
    // Each failure is identified by a substring of its detail text.
    EXPECT_NE(job.error().detail.find(c.detail), std::string::npos)
        << c.name << ": " << job.error().detail;
  }
}

// A synthesizer that fails as a stuck or broken program would.
class FailingSynthesizer final : public Synthesizer {
 public:
  // timed_out picks which kind of failure every call reports.
  explicit FailingSynthesizer(bool timed_out) : timed_out_(timed_out) {}
  Expected<Pcm, SynthesisError> synthesize(std::string_view, const JtalkSettings&,
                                           Deadline) const override {
    return Unexpected{SynthesisError{timed_out_, "boom"}};
  }

 private:
  bool timed_out_;
};

TEST(Engine, SynthesisFailuresAreJsonErrors) {
  auto job = prepare_synthesis("3", dump_compact(query_for("こんにちは")));
  ASSERT_TRUE(job);
  // A timed-out failure becomes 504 and any other failure 500; the detail is "synthesis failed: "
  // followed by the synthesizer's text.
  const Reply stuck = synthesize_reply(FailingSynthesizer(true), *job);
  EXPECT_EQ(stuck.status, 504);
  EXPECT_EQ(Json::parse(stuck.body)["detail"], "synthesis failed: boom");
  EXPECT_EQ(synthesize_reply(FailingSynthesizer(false), *job).status, 500);
}

TEST(OpenJtalk, AStuckProgramIsKilledAtItsTimeLimit) {
  // The process id in the folder name keeps test runs that happen at the same time apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("pebblet-voice-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "open_jtalk";
  // exec makes sleep take over the script's own process, so the process that runs for 30 s is the
  // one that was started.
  std::ofstream(program) << "#!/bin/sh\nexec sleep 30\n";
  // owner_all includes the execute bit the script needs in order to run.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  OpenJtalk stuck(OpenJtalkPaths{program, dir, program}, std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto result = stuck.synthesize("こんにちは", JtalkSettings{}, Deadline::max());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().timed_out) << result.error().text;
  EXPECT_LT(took, std::chrono::seconds(5));  // killed, not waited out (30 s)

  // The call's deadline ends it when it comes before the program's own limit; one already past
  // starts nothing.
  OpenJtalk patient(OpenJtalkPaths{program, dir, program}, std::chrono::milliseconds(60000));
  const auto begun = std::chrono::steady_clock::now();
  auto cut =
      patient.synthesize("こんにちは", JtalkSettings{}, begun + std::chrono::milliseconds(300));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().timed_out) << cut.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // A deadline that has already passed must fail as a timeout.
  auto late = patient.synthesize("こんにちは", JtalkSettings{}, begun);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().timed_out);

  // The program's stderr and exit status end up in the error text, as the expectation below spells
  // out.
  std::ofstream(program) << "#!/bin/sh\necho 'cannot load voice' >&2\nexit 3\n";
  OpenJtalk broken(OpenJtalkPaths{program, dir, program}, std::chrono::milliseconds(5000));
  auto failed = broken.synthesize("こんにちは", JtalkSettings{}, Deadline::max());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().timed_out);
  EXPECT_EQ(failed.error().text, "open_jtalk failed with status 3: cannot load voice");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pebblet::voice_engine
