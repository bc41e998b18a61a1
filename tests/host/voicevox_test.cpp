/*
 * Drives the VOICEVOX text-to-speech path against a FakeServer that answers as the engine. The
 * path is a bodiless POST to /audio_query with text and speaker, the mood tuning applied to the
 * JSON that comes back, then a POST of that JSON to /synthesis, whose WAV is returned
 * base64-encoded. VoicevoxTest points the configuration at the server in SetUp and runs
 * generate_tts_audio_with through sync_wait. The middle tests call apply_voicevox_emotion and
 * adjust_voicevox_field directly on parsed JSON to pin each mood's shifts and clamps.
 * GenerateTtsAudioCommand reuses the fixture to go through AppState and its configuration lock.
 * The server records requests in order, so each test also checks how many requests its path sent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/voice_commands.hpp"
#include "core/base64.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"
#include "voice/voicevox.hpp"

namespace pebblet {
namespace {

using testing::FakeReply;
using testing::FakeServer;

// What a VOICEVOX engine answers to /audio_query, written compactly so that an untouched query can
// be compared byte for byte with what is sent back.
const std::string kEngineQuery =
    R"({"accent_phrases":[{"moras":[{"text":"コ","pitch":5.5}]}],"speedScale":1.0,)"
    R"("pitchScale":0.0,"intonationScale":1.0,"volumeScale":1.0,"outputSamplingRate":24000,)"
    R"("kana":"コ'ンニチワ"})";
// Bytes that are no text: the WAV is passed on without being inspected.
const std::string kWav("RIFF\x24\0\0\0WAVEdata\0\xff\x80\x7f\r\n", 22);

class VoicevoxTest : public ::testing::Test {
 protected:
  // Runs before each test, and both replies stay in force until a test replaces one, so a test
  // overrides only the endpoint whose answer it varies.
  void SetUp() override {
    cfg_.tts.engine = "voicevox";
    cfg_.tts.base_url = engine_.base_url();
    // Voice "3" becomes speaker=3 on both requests; an empty voice is still sent, as an empty
    // speaker value.
    cfg_.tts.voice = "3";
    engine_.reply("/audio_query", FakeReply{200, kEngineQuery, "application/json"});
    engine_.reply("/synthesis", FakeReply{200, kWav, "audio/wav"});
  }

  // Returns the engine's WAV as base64 with its MIME type, or the first failure on the way; cfg_
  // is read at call time, so tests change it before calling.
  Result<TtsAudio> generate(const std::string& text, const std::optional<std::string>& emotion) {
    // The system voice must never be reached on this path; the cache directory stays empty.
    return sync_wait(
        generate_tts_audio_with(cfg_, http_, *no_system_, cache_.path() / "cache", text, emotion));
  }

  FakeServer engine_;
  HttpClient http_;
  QuilloConfig cfg_ = default_config();
  test::TempDir cache_;
  std::unique_ptr<SpeechProgram> no_system_ = make_say_speech();
};

TEST_F(VoicevoxTest, AsksForAQueryThenSynthesizesTheTunedQuery) {
  // The & and = in the text must reach the engine percent-encoded, not split into extra
  // parameters, and "happy" shifts the four scales.
  auto audio = generate("こんにちは&bye=1", "happy");
  ASSERT_TRUE(audio) << audio.error().display();
  EXPECT_EQ(audio->audio_base64, base64_encode(kWav));
  EXPECT_EQ(audio->mime_type, "audio/wav");

  const auto requests = engine_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& query = requests[0];
  EXPECT_EQ(query.method, "POST");
  EXPECT_EQ(query.path, "/audio_query");
  // text then speaker, percent-encoded.
  EXPECT_EQ(query.query, "text=%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF%26bye%3D1&speaker=3");
  // The query request carries no body: an explicit zero length and no content type.
  EXPECT_EQ(query.header("content-length"), "0");
  EXPECT_EQ(query.header("content-type"), std::nullopt);
  EXPECT_EQ(query.body, "");

  // From the engine's 1.0, 0.0, 1.0 and 1.0, "happy" gives speed 1.1, pitch 0.08, intonation 1.2
  // and volume 1.1; the mora pitch 5.5 and the other keys stay as sent.
  const auto& synthesis = requests[1];
  EXPECT_EQ(synthesis.method, "POST");
  EXPECT_EQ(synthesis.path, "/synthesis");
  EXPECT_EQ(synthesis.query, "speaker=3");
  EXPECT_EQ(synthesis.header("content-type"), "application/json");
  // Compact JSON, the engine's keys in the engine's order, only the four fields changed.
  EXPECT_EQ(synthesis.body,
            R"({"accent_phrases":[{"moras":[{"text":"コ","pitch":5.5}]}],"speedScale":1.1,)"
            R"("pitchScale":0.08,"intonationScale":1.2,"volumeScale":1.1,)"
            R"("outputSamplingRate":24000,"kana":"コ'ンニチワ"})");
}

TEST_F(VoicevoxTest, ResultIsAnObjectWithTheTwoKeysInOrder) {
  auto audio = generate("hi", std::nullopt);
  ASSERT_TRUE(audio) << audio.error().display();
  // Key order is part of the result: audio_base64 first, then mime_type.
  EXPECT_EQ(dump_compact(tts_audio_to_json(*audio)),
            R"({"audio_base64":")" + base64_encode(kWav) + R"(","mime_type":"audio/wav"})");
}

TEST_F(VoicevoxTest, MoodsThatTuneNothingSendTheQueryBackUnchanged) {
  // Only a mood name matched exactly, apart from ASCII case, tunes anything, so a leading space
  // counts as no mood and the query goes back byte for byte.
  for (const std::optional<std::string>& emotion :
       {std::optional<std::string>{}, std::optional<std::string>{"neutral"},
        std::optional<std::string>{""}, std::optional<std::string>{" happy"}}) {
    // Requests accumulate on the server across iterations; clearing them keeps requests[1] on this
    // iteration's synthesis.
    engine_.clear_requests();
    auto audio = generate("hi", emotion);
    ASSERT_TRUE(audio) << audio.error().display();
    const auto requests = engine_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, kEngineQuery) << emotion.value_or("(none)");
  }
}

TEST_F(VoicevoxTest, QueriesThatAreNotObjectsPassThrough) {
  // Even with a mood that tunes, JSON that is not an object is forwarded exactly as the engine
  // wrote it.
  for (const std::string engine_answer : {"[1,2,3]", "42", "\"text\"", "null"}) {
    engine_.clear_requests();
    engine_.reply("/audio_query", FakeReply{200, engine_answer, "application/json"});
    auto audio = generate("hi", "angry");
    ASSERT_TRUE(audio) << audio.error().display();
    const auto requests = engine_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, engine_answer);
  }
}

TEST_F(VoicevoxTest, TrailingSlashesOfTheBaseAreDropped) {
  // All three trailing slashes are dropped, so the targets have no doubled slash before
  // audio_query or synthesis.
  cfg_.tts.base_url = engine_.base_url() + "///";
  ASSERT_TRUE(generate("hi", std::nullopt));
  const auto requests = engine_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/audio_query?text=hi&speaker=3");
  EXPECT_EQ(requests[1].target, "/synthesis?speaker=3");
}

TEST_F(VoicevoxTest, AnEmptyBaseFailsBeforeAnythingIsSent) {
  cfg_.tts.base_url = "";
  auto audio = generate("hi", std::nullopt);
  ASSERT_FALSE(audio);
  EXPECT_FALSE(audio.error().display().empty());
  // Nothing is sent, and the message does not start with the "voicevox" prefix that the
  // engine-refusal errors carry.
  EXPECT_EQ(audio.error().display().rfind("voicevox", 0), std::string::npos)
      << audio.error().display();
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(VoicevoxTest, AnUnreachableEngineGivesTheClientsOwnText) {
  cfg_.tts.base_url = testing::unreachable_base_url();
  auto audio = generate("hi", std::nullopt);
  ASSERT_FALSE(audio);
  // A direct post to the same address fails as well, which shows the address is unreachable for
  // the client itself.
  auto direct = http_.post(HttpRequest{
      .url = cfg_.tts.base_url + "/audio_query", .query = {}, .body = NoBody{}, .auth = {}});
  ASSERT_FALSE(direct);
  // The client's words without the host error's "http error: " prefix.
  EXPECT_EQ(audio.error().display().rfind("http error", 0), std::string::npos)
      << audio.error().display();
  EXPECT_FALSE(audio.error().display().empty());
}

TEST_F(VoicevoxTest, RefusedQueryNamesStatusReasonAndWholeBody) {
  // With 3000 characters of detail, the message still holds the body in full, untruncated.
  const std::string long_detail(3000, 'x');
  cfg_.tts.voice = "";
  engine_.reply("/audio_query",
                FakeReply{422, R"({"detail":")" + long_detail + R"("})", "application/json"});
  auto audio = generate("hi", std::nullopt);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().display(),
            R"(voicevox audio_query failed: 422 Unprocessable Entity {"detail":")" + long_detail +
                R"("})");
  const auto requests = engine_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "text=hi&speaker=");
}

TEST_F(VoicevoxTest, RefusedSynthesisNamesStatusReasonAndBody) {
  engine_.reply("/synthesis", FakeReply{500, "engine exploded", "text/plain"});
  auto audio = generate("hi", "sad");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().display(),
            "voicevox synthesis failed: 500 Internal Server Error engine exploded");
}

TEST_F(VoicevoxTest, AStatusWithoutReasonPhraseShowsTheNumber) {
  // 599 has no reason phrase, so the message is just the number followed by the body.
  engine_.reply("/audio_query", FakeReply{599, "odd", "text/plain"});
  auto audio = generate("hi", std::nullopt);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().display(), "voicevox audio_query failed: 599 odd");
}

TEST_F(VoicevoxTest, AQueryThatIsNotJsonStopsBeforeSynthesis) {
  engine_.reply("/audio_query", FakeReply{200, "<html>busy</html>", "text/html"});
  auto audio = generate("hi", std::nullopt);
  ASSERT_FALSE(audio);
  EXPECT_NE(audio.error().display().find("parse"), std::string::npos) << audio.error().display();
  // Only the query request was sent, because a parse failure ends the path before /synthesis.
  EXPECT_EQ(engine_.request_count(), 1u);
}

// ---- mood tuning ----------------------------------------------------------------------------

struct Scales {
  double speed;
  double pitch;
  double intonation;
  double volume;
};

// One row of the table: a query's JSON text, the mood, and the four scales expected after tuning;
// name labels the row through PrintTo.
struct TuneCase {
  const char* name;
  std::string query;
  std::optional<std::string> emotion;
  Scales expected;
};
void PrintTo(const TuneCase& c, std::ostream* os) {
  *os << c.name;
}

class EmotionTuning : public ::testing::TestWithParam<TuneCase> {};

// Every field must exist afterwards and hold a floating-point number, even one that started as an
// integer or a non-number, within 1e-12 of the expected value.
TEST_P(EmotionTuning, ShiftsAndClampsTheFourFields) {
  Json query = Json::parse(GetParam().query);
  apply_voicevox_emotion(query, GetParam().emotion);
  const Scales& want = GetParam().expected;
  for (const auto& [key, value] :
       {std::pair{"speedScale", want.speed}, std::pair{"pitchScale", want.pitch},
        std::pair{"intonationScale", want.intonation}, std::pair{"volumeScale", want.volume}}) {
    ASSERT_TRUE(query.contains(key)) << key;
    ASSERT_TRUE(query[key].is_number_float()) << key << " " << query[key].dump();
    EXPECT_NEAR(query[key].get<double>(), value, 1e-12) << key;
  }
}

const std::string kNormal =
    R"({"speedScale":1.0,"pitchScale":0.0,"intonationScale":1.0,"volumeScale":1.0})";

INSTANTIATE_TEST_SUITE_P(
    Table, EmotionTuning,
    ::testing::Values(
        TuneCase{"happy", kNormal, "happy", {1.1, 0.08, 1.2, 1.1}},
        TuneCase{"joy", kNormal, "joy", {1.1, 0.08, 1.2, 1.1}},
        TuneCase{"fun_upper", kNormal, "FUN", {1.1, 0.08, 1.2, 1.1}},
        TuneCase{"happy_mixed", kNormal, "Happy", {1.1, 0.08, 1.2, 1.1}},
        TuneCase{"angry", kNormal, "angry", {1.2, 0.05, 1.25, 1.15}},
        TuneCase{"sad", kNormal, "sad", {0.85, -0.06, 0.85, 0.95}},
        TuneCase{"surprised", kNormal, "surprised", {1.12, 0.12, 1.3, 1.05}},
        TuneCase{"confused", kNormal, "CONFUSED", {0.95, -0.02, 0.95, 0.95}},
        // Clamping at each end.
        TuneCase{"angry_fast",
                 R"({"speedScale":1.95,"pitchScale":0.0,"intonationScale":1.9,"volumeScale":1.9})",
                 "angry",
                 {2.0, 0.05, 2.0, 2.0}},
        TuneCase{"surprised_high",
                 R"({"speedScale":1.0,"pitchScale":0.1,"intonationScale":1.0,"volumeScale":1.0})",
                 "surprised",
                 {1.12, 0.15, 1.3, 1.05}},
        TuneCase{
            "sad_low",
            R"({"speedScale":0.6,"pitchScale":-0.12,"intonationScale":0.55,"volumeScale":0.02})",
            "sad",
            {0.5, -0.15, 0.5, 0.0}},
        // Missing fields start from 1.0, pitch included; integers are read as doubles, other
        // values count as missing.
        TuneCase{"missing_fields", R"({"kana":"ア"})", "happy", {1.1, 0.15, 1.2, 1.1}},
        TuneCase{"integers",
                 R"({"speedScale":1,"pitchScale":0,"intonationScale":2,"volumeScale":1})",
                 "confused",
                 {0.95, -0.02, 1.95, 0.95}},
        TuneCase{
            "not_numbers",
            R"({"speedScale":"fast","pitchScale":null,"intonationScale":[1],"volumeScale":true})",
            "sad",
            {0.85, 0.15, 0.85, 0.95}}));

// A trailing space, full-width letters or a NUL after "sad" match no mood, and the untuned query
// keeps its integer 1 as it was.
TEST(EmotionTuning, OtherMoodsAndNoMoodChangeNothing) {
  for (const std::optional<std::string>& emotion :
       {std::optional<std::string>{}, std::optional<std::string>{"neutral"},
        std::optional<std::string>{""}, std::optional<std::string>{"happy "},
        std::optional<std::string>{"ｈａｐｐｙ"},
        std::optional<std::string>{std::string("sad\0", 4)}}) {
    Json query = Json::parse(R"({"speedScale":1,"kana":"ア"})");
    const Json before = query;
    apply_voicevox_emotion(query, emotion);
    EXPECT_EQ(query.dump(), before.dump()) << emotion.value_or("(none)");
  }
}

// "angry" changes all four fields of an object, but an array, number, null or string is left alone
// and gains no keys.
TEST(EmotionTuning, NonObjectQueriesAreUntouched) {
  for (const char* text : {"[1.0,2.0]", "3", "null", "\"speedScale\""}) {
    Json query = Json::parse(text);
    apply_voicevox_emotion(query, "angry");
    EXPECT_EQ(query.dump(), text);
  }
}

// min is applied before max, so when the bounds cross (min 2.0, max 1.5) max wins and 1.0 becomes
// 1.5; a NaN bound takes no part, so 1.0 + 0.5 with neither bound stays 1.5.
TEST(AdjustVoicevoxField, RaisesToMinThenLowersToMaxAndIgnoresNanBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double start;
    double delta;
    double min;
    double max;
    double expected;
  };
  for (const Case& c : {Case{1.0, 0.5, nan, 1.2, 1.2}, Case{1.0, 0.5, nan, nan, 1.5},
                        Case{1.0, -0.9, 0.5, nan, 0.5}, Case{1.0, 0.0, 2.0, 1.5, 1.5},
                        Case{1.0, 0.25, 0.0, 2.0, 1.25}}) {
    Json query = Json::object();
    query["x"] = c.start;
    adjust_voicevox_field(query, "x", c.delta, c.min, c.max);
    EXPECT_DOUBLE_EQ(query["x"].get<double>(), c.expected)
        << c.start << " " << c.delta << " " << c.min << " " << c.max;
  }
}

// A missing key starts from 1.0 (1.0 + 0.1 = 1.1) and is appended after the existing keys.
TEST(AdjustVoicevoxField, AddsAMissingKeyAtTheEnd) {
  Json query = Json::parse(R"({"a":1})");
  adjust_voicevox_field(query, "volumeScale", 0.1, 0.0, 2.0);
  EXPECT_EQ(query.dump(), R"({"a":1,"volumeScale":1.1})");
}

// ---- the command ----------------------------------------------------------------------------

using test::poison;

// Builds an AppState with a real Db under home_ and a MemoryVault, using cfg_ as
// VoicevoxTest::SetUp left it, so the command reaches the same fake engine.
class GenerateTtsAudioCommand : public VoicevoxTest {
 protected:
  void SetUp() override {
    // Must come first: AppState is built from cfg_, which has to name the engine already.
    VoicevoxTest::SetUp();
    auto db = Db::open(home_.path() / "data");
    ASSERT_TRUE(db);
    state_ = std::make_unique<AppState>(cfg_, std::move(*db), std::make_unique<MemoryVault>());
    dirs_ = AppDirs{home_.path() / "config", home_.path() / "data", home_.path() / "cache",
                    home_.path() / "run"};
  }

  test::TempDir home_;
  std::unique_ptr<AppState> state_;
  AppDirs dirs_;
};

TEST_F(GenerateTtsAudioCommand, UsesTheConfigurationInForce) {
  // The configuration comes from the state, not from the fixture's cfg_, and both requests are
  // sent.
  auto audio = sync_wait(generate_tts_audio(*state_, dirs_, "hi", std::string("happy")));
  ASSERT_TRUE(audio) << audio.error().display();
  EXPECT_EQ(audio->audio_base64, base64_encode(kWav));
  EXPECT_EQ(engine_.request_count(), 2u);
}

TEST_F(GenerateTtsAudioCommand, APoisonedConfigurationLockFailsWithItsMessage) {
  // With the configuration lock poisoned, the command fails with the lock's message before any
  // request.
  poison(state_->cfg);
  auto audio = sync_wait(generate_tts_audio(*state_, dirs_, "hi", std::nullopt));
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().display(), "cfg lock poisoned");
  EXPECT_EQ(engine_.request_count(), 0u);
}

}  // namespace
}  // namespace pebblet
