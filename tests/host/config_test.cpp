/*
 * Tests the configuration module through GoogleTest, covering its text form, parsing, repair,
 * loading from disk and atomic writing. format_config and parse_config are checked for exact
 * pretty layout, round trips, per-field defaults and errors that name the faulty field by its
 * dotted path. repair_config is driven with boundary values for the proactive numbers and with
 * retired base URLs. load_config is run against real files in a fresh TempDir per case: first
 * start, repair and rewrite, rewrite only on change, unreadable files, invalid UTF-8, stale
 * temporaries, symlinks and concurrent writers. The helpers build documents from fragments and
 * list directory contents, so each test states only what it is about.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

// The host defaults exactly as they appear on disk: key order, two-space indentation, no newline
// after the final brace.
std::string default_file_text() {
  // The first piece is a std::string, so every following + builds a std::string; the three URLs
  // come from build settings, so the expected text follows whatever the build configures.
  return std::string(R"({
  "provider": "open_ai",
  "openai": {
    "api_key": "",
    "chat_model": "gpt-4.1-mini",
    "transcription_model": "gpt-4o-mini-transcribe",
    "base_url": ")") +
         build::kDefaultProxyUrl + R"("
  },
  "grok": {
    "api_key": "",
    "chat_model": "grok-2-latest",
    "base_url": ")" +
         build::kDefaultGrokUrl + R"("
  },
  "persona": {
    "preset": "zundamon",
    "custom_text": ""
  },
  "status": "working",
  "proactive": {
    "enabled": false,
    "interval_minutes": 120,
    "daily_max": 100
  },
  "gaze_follow_cursor": false,
  "tts": {
    "engine": "voicevox",
    "base_url": ")" +
         build::kDefaultVoicevoxUrl + R"(",
    "voice": "3",
    "rate": 180
  },
  "memory": {
    "enabled": true,
    "max_recent_turns": 12
  },
  "model_service": {
    "preset": "openai",
    "base_url": "https://api.openai.com/v1",
    "chat_model": "gpt-4.1-mini",
    "transcription_model": "gpt-4o-mini-transcribe"
  }
})";
}

// A complete document with the given fragment spliced in after the required keys, so each case
// only spells out what it is about.
std::string minimal_with(const std::string& extra) {
  // An empty fragment adds no comma, so the JSON stays valid; minimal_with(R"("tts": {})") ends
  // with `"max_recent_turns": 12}, "tts": {}}`.
  return R"({"provider": "open_ai",
  "openai": {"api_key": "", "chat_model": "m", "transcription_model": "t",
             "base_url": "https://chat.example"},
  "grok": {"api_key": "", "chat_model": "g", "base_url": "https://grok.example"},
  "memory": {"enabled": true, "max_recent_turns": 12})" +
         (extra.empty() ? std::string() : ", " + extra) + "}";
}

// Lists the plain names of the direct entries of a directory, including dot files and
// subdirectories, without recursing.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Sorted so that comparisons with expected vectors do not depend on the order the filesystem
  // returns entries in.
  std::sort(names.begin(), names.end());
  return names;
}

// Byte-exact comparison: any change to key order, indentation or a value in default_config must be
// mirrored in default_file_text.
TEST(ConfigFormat, DefaultsWriteEveryKeyInOrderInThePrettyForm) {
  auto text = format_config(default_config());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, default_file_text());
}

TEST(ConfigFormat, JapaneseTextStaysReadableAndRoundTrips) {
  QuilloConfig cfg = default_config();
  cfg.persona.preset = PersonaPreset::Custom;
  cfg.persona.custom_text = "語尾は「〜なのだ」\n\"引用\"も😀";
  auto text = format_config(cfg);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"("custom_text": "語尾は「〜なのだ」\n\"引用\"も😀")"));
  auto back = parse_config(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, cfg);
}

TEST(ConfigFormat, InvalidUtf8IsAJsonError) {
  QuilloConfig cfg = default_config();
  // These bytes are not valid UTF-8, and the test expects format_config to refuse them with a Json
  // error rather than produce text.
  cfg.openai.api_key = "\xff\xfe";
  auto text = format_config(cfg);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), QuilloError::Kind::Json);
}

TEST(ConfigRead, MissingOptionalRecordsTakeTheirDefaults) {
  // The persona, status, proactive, gaze, model_service and tts values all fall back, so only
  // openai and grok differ from default_config, and only because minimal_with supplies them.
  auto cfg = parse_config(minimal_with(R"("tts": {})"));
  ASSERT_TRUE(cfg) << cfg.error().display();
  QuilloConfig expected = default_config();
  expected.openai = {"", "m", "t", "https://chat.example"};
  expected.grok = {"", "g", "https://grok.example"};
  EXPECT_EQ(*cfg, expected);
}

TEST(ConfigRead, MissingTtsRecordTakesItsDefaults) {
  // An absent tts object is expected to read the same as the empty one above.
  auto cfg = parse_config(minimal_with(""));
  ASSERT_TRUE(cfg) << cfg.error().display();
  EXPECT_EQ(cfg->tts, default_config().tts);
}

TEST(ConfigRead, PartialProactiveKeepsDefaultsForTheRest) {
  auto cfg = parse_config(minimal_with(R"("proactive": {"interval_minutes": 3})"));
  ASSERT_TRUE(cfg) << cfg.error().display();
  // Fields default one by one: enabled and daily_max come from the defaults, while 3 is kept
  // because parse_config does not repair (repair_config would lift an interval below 5 to 120).
  EXPECT_EQ(cfg->proactive, (ProactiveConfig{false, 3, 100}));
}

TEST(ConfigRead, EveryFieldIsReadFromAFullDocument) {
  // 18446744073709551615 is the largest unsigned 64-bit value, so max_recent_turns must accept the
  // full u64 range; rate -7 shows tts.rate is signed.
  auto cfg = parse_config(R"({
    "provider": "grok",
    "openai": {"api_key": "k1", "chat_model": "c1", "transcription_model": "t1", "base_url": "u1"},
    "grok": {"api_key": "k2", "chat_model": "c2", "base_url": "u2"},
    "persona": {"preset": "custom", "custom_text": "やさしく"},
    "status": "watching_video",
    "proactive": {"enabled": true, "interval_minutes": 30, "daily_max": 5},
    "gaze_follow_cursor": true,
    "tts": {"engine": "system", "base_url": "u3", "voice": "Kyoko", "rate": -7},
    "memory": {"enabled": false, "max_recent_turns": 18446744073709551615},
    "model_service": {"preset": "custom", "base_url": "u4", "chat_model": "c4",
                      "transcription_model": "t4"}
  })");
  ASSERT_TRUE(cfg) << cfg.error().display();
  // Aggregate initialisation follows the declaration order of QuilloConfig's members, so
  // reordering that struct silently changes what this list means.
  QuilloConfig expected{Provider::Grok,
                        {"k1", "c1", "t1", "u1"},
                        {"k2", "c2", "u2"},
                        {PersonaPreset::Custom, "やさしく"},
                        UserStatus::WatchingVideo,
                        {true, 30, 5},
                        true,
                        {"system", "u3", "Kyoko", -7},
                        {false, 18446744073709551615ull},
                        {"custom", "u4", "c4", "t4"}};
  EXPECT_EQ(*cfg, expected);
}

TEST(ConfigRead, EnumerationsRoundTripByTheirExactNames) {
  // Runs all 5 × 3 × 2 = 30 combinations through the JSON value form, so each enumerator must map
  // to a name that maps back to it.
  for (auto status : {UserStatus::Working, UserStatus::Work, UserStatus::Gaming,
                      UserStatus::WatchingVideo, UserStatus::Idle}) {
    for (auto preset : {PersonaPreset::Zundamon, PersonaPreset::Normal, PersonaPreset::Custom}) {
      for (auto provider : {Provider::OpenAi, Provider::Grok}) {
        QuilloConfig cfg = default_config();
        cfg.status = status;
        cfg.persona.preset = preset;
        cfg.provider = provider;
        auto back = config_from_json(config_to_json(cfg));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, cfg);
      }
    }
  }
  // Pins two wire names that contain an underscore, which a change in spelling or case would break
  // on disk.
  EXPECT_EQ(to_string(UserStatus::WatchingVideo), "watching_video");
  EXPECT_EQ(to_string(Provider::OpenAi), "open_ai");
}

TEST(ConfigRead, UnknownKeysAreIgnoredAtEveryLevel) {
  // Unknown keys of any JSON type are tested at the top level and inside openai, grok, persona,
  // tts and memory; none of them may cause an error or block the defaults.
  auto cfg = parse_config(R"({"provider": "open_ai", "extra": [1, 2],
    "openai": {"api_key": "", "chat_model": "m", "transcription_model": "t", "base_url": "u",
               "organization": "x"},
    "grok": {"api_key": "", "chat_model": "g", "base_url": "u", "extra": null},
    "persona": {"mood": 1}, "tts": {"pitch": 1.5},
    "memory": {"enabled": true, "max_recent_turns": 1, "ttl": "1d"}})");
  ASSERT_TRUE(cfg) << cfg.error().display();
  EXPECT_EQ(cfg->memory.max_recent_turns, 1u);
}

TEST(ConfigRead, TheModelServiceTakesItsDefaultsKeyByKeyAndNeverHoldsTheKey) {
  // Written by a version without it: the defaults (OpenAI, no key yet).
  auto old = parse_config(minimal_with(""));
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_EQ(old->model_service, default_config().model_service);

  // An api_key inside model_service is dropped on reading, so it cannot reach the formatted text
  // checked below; the given preset and base_url are kept, and the missing chat_model takes its
  // default.
  auto partial = parse_config(minimal_with(
      R"("model_service": {"preset": "ollama", "base_url": "http://127.0.0.1:11434/v1",
                           "api_key": "sk-never-read", "future": 1})"));
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_EQ(partial->model_service.preset, "ollama");
  EXPECT_EQ(partial->model_service.base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(partial->model_service.chat_model, "gpt-4.1-mini");
  auto text = format_config(*partial);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("sk-never-read"), std::string::npos);

  // A wrong type is still an error even in a record whose keys are all optional, and the message
  // carries the dotted path.
  auto wrong = parse_config(minimal_with(R"("model_service": {"base_url": 5})"));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().display(), HasSubstr("model_service.base_url: invalid type"));
}

// One refused document: name becomes the test's name suffix, so it must be unique and made only of
// letters, digits and underscores, as GoogleTest requires.
struct BadDocument {
  const char* name;
  std::string text;
  const char* error;  // expected to appear in the error text
};
// Named in test listings by the case name rather than a byte dump.
void PrintTo(const BadDocument& c, std::ostream* os) {
  *os << c.name;
}

class ConfigReadRefuses : public ::testing::TestWithParam<BadDocument> {};

// Each document must fail as a Json error whose message contains the case's fragment.
TEST_P(ConfigReadRefuses, WithAJsonErrorNamingTheFault) {
  auto cfg = parse_config(GetParam().text);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().kind(), QuilloError::Kind::Json);
  EXPECT_THAT(cfg.error().display(), HasSubstr(GetParam().error));
  // rfind with position 0 is a prefix test: the message must start with "json error: ".
  EXPECT_EQ(cfg.error().display().rfind("json error: ", 0), 0u);
}

// Shared fragments, so each Missing case below leaves out exactly one required record.
const std::string kOpenAi =
    R"("openai": {"api_key": "", "chat_model": "m", "transcription_model": "t", "base_url": "u"})";
const std::string kGrok = R"("grok": {"api_key": "", "chat_model": "g", "base_url": "u"})";
const std::string kMemory = R"("memory": {"enabled": true, "max_recent_turns": 12})";

// Messages are matched as substrings, so each case pins only the part it names. Nested faults are
// prefixed by the dotted field path, null counts as a wrong type rather than absent, 10.0 and 1e2
// are refused for integer fields even though they are whole numbers, and duplicates are caught
// even inside an unknown key's value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigReadRefuses,
    ::testing::Values(
        BadDocument{"EmptyText", "", "syntax error"},
        BadDocument{"NotJson", "{provider: open_ai}", "syntax error"},
        BadDocument{"TopLevelArray", "[]", "invalid type: sequence, expected struct QuilloConfig"},
        BadDocument{"MissingProvider", "{" + kOpenAi + "," + kGrok + "," + kMemory + "}",
                    "missing field `provider`"},
        BadDocument{"MissingOpenAi", R"({"provider": "grok",)" + kGrok + "," + kMemory + "}",
                    "missing field `openai`"},
        BadDocument{"MissingGrok", R"({"provider": "grok",)" + kOpenAi + "," + kMemory + "}",
                    "missing field `grok`"},
        BadDocument{"MissingMemory", R"({"provider": "grok",)" + kOpenAi + "," + kGrok + "}",
                    "missing field `memory`"},
        BadDocument{
            "MissingMaxRecentTurns",
            R"({"provider": "grok",)" + kOpenAi + "," + kGrok + R"(, "memory": {"enabled": true}})",
            "memory: missing field `max_recent_turns`"},
        BadDocument{"MissingOpenAiBaseUrl",
                    R"({"provider": "grok", "openai": {"api_key": "", "chat_model": "m",
                        "transcription_model": "t"},)" +
                        kGrok + "," + kMemory + "}",
                    "openai: missing field `base_url`"},
        BadDocument{"ProviderWithoutUnderscore",
                    "{\"provider\": \"openai\"," + kOpenAi + "," + kGrok + "," + kMemory + "}",
                    "provider: unknown variant `openai`, expected `open_ai` or `grok`"},
        BadDocument{"StatusCaseMatters", minimal_with(R"("status": "Idle")"),
                    "status: unknown variant `Idle`"},
        BadDocument{"PresetNotAString", minimal_with(R"("persona": {"preset": 1})"),
                    "persona.preset: invalid type: integer, expected"},
        BadDocument{"NullIsAWrongType", minimal_with(R"("persona": {"custom_text": null})"),
                    "persona.custom_text: invalid type: null, expected a string"},
        BadDocument{"NullRecord", minimal_with(R"("proactive": null)"),
                    "proactive: invalid type: null, expected struct ProactiveConfig"},
        BadDocument{"BoolAsString", minimal_with(R"("gaze_follow_cursor": "true")"),
                    "gaze_follow_cursor: invalid type: string, expected a boolean"},
        BadDocument{"NegativeUnsigned", minimal_with(R"("proactive": {"daily_max": -1})"),
                    "proactive.daily_max: invalid value: integer out of range, expected u32"},
        BadDocument{"U32OutOfRange",
                    minimal_with(R"("proactive": {"interval_minutes": 4294967296})"),
                    "proactive.interval_minutes: invalid value: integer out of range"},
        BadDocument{"FractionForInteger", minimal_with(R"("proactive": {"daily_max": 10.0})"),
                    "proactive.daily_max: invalid type: floating point"},
        BadDocument{"ExponentForInteger", minimal_with(R"("tts": {"rate": 1e2})"),
                    "tts.rate: invalid type: floating point"},
        BadDocument{"I32OutOfRange", minimal_with(R"("tts": {"rate": 2147483648})"),
                    "tts.rate: invalid value: integer out of range, expected i32"},
        BadDocument{"U64Negative",
                    R"({"provider": "grok",)" + kOpenAi + "," + kGrok +
                        R"(, "memory": {"enabled": true, "max_recent_turns": -12}})",
                    "memory.max_recent_turns: invalid value: integer out of range, expected u64"},
        BadDocument{"DuplicateTopLevelKey", minimal_with(R"("status": "work", "status": "idle")"),
                    "duplicate field `status`"},
        BadDocument{"DuplicateNestedKey",
                    minimal_with(R"("tts": {"voice": "1", "extra": {"a": 1, "a": 2}})"),
                    "duplicate field `a`"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One repair case: the stored URL and proactive numbers, then the values expected after
// repair_config.
struct RepairCase {
  const char* name;
  std::string base_url;
  std::uint32_t interval;
  std::uint32_t daily_max;
  // Because an empty want_base_url stands for the default proxy URL, no case can expect a repair
  // to leave the URL empty.
  std::string want_base_url;  // empty: the default proxy URL
  std::uint32_t want_interval;
  std::uint32_t want_daily_max;
};
// Named in test listings by the case name rather than a byte dump.
void PrintTo(const RepairCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigRepair : public ::testing::TestWithParam<RepairCase> {};

// Only openai.base_url and the two proactive numbers vary; everything else stays at the defaults,
// so the expectations cover just these fields.
TEST_P(ConfigRepair, FixesOnlyWhatIsOutOfBounds) {
  const auto& c = GetParam();
  QuilloConfig cfg = default_config();
  cfg.openai.base_url = c.base_url;
  cfg.proactive.interval_minutes = c.interval;
  cfg.proactive.daily_max = c.daily_max;
  repair_config(cfg);
  EXPECT_EQ(cfg.openai.base_url,
            c.want_base_url.empty() ? std::string(build::kDefaultProxyUrl) : c.want_base_url);
  EXPECT_EQ(cfg.proactive.interval_minutes, c.want_interval);
  EXPECT_EQ(cfg.proactive.daily_max, c.want_daily_max);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRepair,
    ::testing::Values(
        RepairCase{"Interval0", "https://a", 0, 10, "https://a", 120, 10},
        RepairCase{"Interval4", "https://a", 4, 10, "https://a", 120, 10},
        RepairCase{"Interval5Stays", "https://a", 5, 10, "https://a", 5, 10},
        RepairCase{"DailyMax0", "https://a", 60, 0, "https://a", 60, 100},
        RepairCase{"DailyMax1Stays", "https://a", 60, 1, "https://a", 60, 1},
        RepairCase{"DailyMax100Stays", "https://a", 60, 100, "https://a", 60, 100},
        RepairCase{"DailyMax101", "https://a", 60, 101, "https://a", 60, 100},
        RepairCase{"EmptyUrl", "", 60, 10, "", 60, 10},
        RepairCase{"SpacesUrl", "   ", 60, 10, "", 60, 10},
        RepairCase{"TabsAndNewlinesUrl", "\t\r\n ", 60, 10, "", 60, 10},
        RepairCase{"IdeographicSpaceUrl", "\u3000 ", 60, 10, "", 60, 10},
        RepairCase{"LocalhostProxy", "http://localhost:8787", 60, 10, "", 60, 10},
        RepairCase{"LoopbackProxyWithPath", "http://127.0.0.1:8787/v1", 60, 10, "", 60, 10},
        RepairCase{"LongerPortBeginningWith8787", "http://127.0.0.1:87870", 60, 10, "", 60, 10},
        RepairCase{"OtherLocalPortStays", "http://localhost:8788", 60, 10, "http://localhost:8788",
                   60, 10},
        RepairCase{"OtherLoopbackAddressStays", "http://127.0.0.2:8787", 60, 10,
                   "http://127.0.0.2:8787", 60, 10},
        RepairCase{"IPv6LoopbackStays", "http://[::1]:8787", 60, 10, "http://[::1]:8787", 60, 10},
        RepairCase{"RetiredPlaceholder", "https://proxy.pebblet.invalid", 60, 10, "", 60, 10},
        RepairCase{"RetiredPlaceholderWithSlash", "https://proxy.pebblet.invalid/", 60, 10, "", 60,
                   10},
        RepairCase{"RetiredLoopbackProxy", "http://127.0.0.1:50180", 60, 10, "", 60, 10},
        RepairCase{"RetiredLoopbackProxyWithSlash", "http://127.0.0.1:50180/", 60, 10, "", 60, 10},
        RepairCase{"LoopbackProxyWithPathStays", "http://127.0.0.1:50180/v1", 60, 10,
                   "http://127.0.0.1:50180/v1", 60, 10},
        RepairCase{"OtherLoopbackPortStays", "http://127.0.0.1:50181", 60, 10,
                   "http://127.0.0.1:50181", 60, 10},
        RepairCase{"LocalProxyAddressStays", "http://proxy.pebblet.localhost/", 60, 10,
                   "http://proxy.pebblet.localhost/", 60, 10},
        RepairCase{"PlaceholderWithPathStays", "https://proxy.pebblet.invalid/v2", 60, 10,
                   "https://proxy.pebblet.invalid/v2", 60, 10},
        RepairCase{"SurroundingSpacesAreNotTrimmed", " https://a ", 60, 10, " https://a ", 60, 10}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The VOICEVOX addresses earlier starts wrote (the placeholder, then the built-in engine's
// loopback port) are read as the built-in engine's; any other address, a real engine's or a
// hosted one, is the user's choice and stays.
TEST(ConfigRepair, TheRetiredVoicevoxAddressesBecomeTheDefault) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://voicevox.pebblet.invalid", build::kDefaultVoicevoxUrl},
      {"https://voicevox.pebblet.invalid//", build::kDefaultVoicevoxUrl},
      {"http://127.0.0.1:50121", build::kDefaultVoicevoxUrl},
      {"http://127.0.0.1:50121/", build::kDefaultVoicevoxUrl},
      {"http://127.0.0.1:50121/v1", "http://127.0.0.1:50121/v1"},
      {"http://localhost:50121", "http://localhost:50121"},
      {"http://127.0.0.1:50021", "http://127.0.0.1:50021"},
      {"https://voicevox.example.com", "https://voicevox.example.com"},
      {"https://voicevox.pebblet.invalid/v1", "https://voicevox.pebblet.invalid/v1"},
  };
  for (const auto& [stored, expected] : cases) {
    QuilloConfig cfg = default_config();
    cfg.tts.base_url = stored;
    repair_config(cfg);
    EXPECT_EQ(cfg.tts.base_url, expected) << stored;
  }
  // Both defaults equal the local engine and proxy URLs, which the next test relies on when it
  // compares loaded values with the local URLs.
  EXPECT_EQ(std::string(build::kDefaultVoicevoxUrl), build::kLocalVoiceEngineUrl);
  EXPECT_EQ(std::string(build::kDefaultProxyUrl), build::kLocalProxyUrl);
}

TEST(ConfigLoad, StoredRetiredAddressesAreRewrittenAsTheDefaults) {
  // Each pair is an old proxy URL and an old speech-engine URL, written together into one file.
  const std::pair<std::string, std::string> cases[] = {
      {"https://proxy.pebblet.invalid", "https://voicevox.pebblet.invalid"},
      {"http://127.0.0.1:50180", "http://127.0.0.1:50121"},
      {"http://127.0.0.1:50180/", "http://127.0.0.1:50121/"},
  };
  for (const auto& [proxy, voicevox] : cases) {
    TempDir tmp;
    const fs::path path = config_file_in(tmp.path());
    QuilloConfig old = default_config();
    old.openai.base_url = proxy;
    old.tts.base_url = voicevox;
    // Writing the pretty form of an otherwise default record means that, once both URLs are
    // repaired, the rewrite must equal the default text exactly.
    write_file(path, *format_config(old));
    auto cfg = load_config(path);
    ASSERT_TRUE(cfg) << cfg.error().display();
    EXPECT_EQ(cfg->openai.base_url, build::kLocalProxyUrl) << proxy;
    EXPECT_EQ(cfg->tts.base_url, build::kLocalVoiceEngineUrl) << voicevox;
    EXPECT_EQ(read_file(path), *format_config(default_config())) << proxy;
  }
}

TEST(ConfigFile, LivesInTheGivenDirectory) {
  // config_file_in only appends config.json; it does not alter the directory it is given.
  EXPECT_EQ(config_file_in("/x/dev.pebblet.Pebblet"),
            fs::path("/x/dev.pebblet.Pebblet/config.json"));
}

TEST(ConfigLoad, FirstStartCreatesDirectoryAndWritesDefaults) {
  TempDir tmp;
  // Two directory levels are missing, so load_config must create both before writing the defaults.
  const fs::path path = config_file_in(tmp.path() / "a" / "b");
  auto cfg = load_config(path);
  ASSERT_TRUE(cfg) << cfg.error().display();
  EXPECT_EQ(*cfg, default_config());
  EXPECT_EQ(read_file(path), default_file_text());
  // Only config.json may be left, so no temporary survives the first write.
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigLoad, RepairsAndRewritesWithEveryKey) {
  TempDir tmp;
  const fs::path path = config_file_in(tmp.path());
  // Combines a repair (interval 3), an empty record and an unknown key in one file.
  write_file(path, minimal_with(R"("proactive": {"interval_minutes": 3}, "tts": {}, "old": 1)"));
  auto cfg = load_config(path);
  ASSERT_TRUE(cfg) << cfg.error().display();
  // Unlike parse_config, load_config repairs, so the interval of 3 comes back as 120.
  EXPECT_EQ(cfg->proactive, (ProactiveConfig{false, 120, 100}));

  QuilloConfig expected = default_config();
  expected.openai = {"", "m", "t", "https://chat.example"};
  expected.grok = {"", "g", "https://grok.example"};
  EXPECT_EQ(*cfg, expected);
  EXPECT_EQ(read_file(path), *format_config(expected));
  // The rewrite is made from the record, so unknown keys are not carried over to the file.
  EXPECT_THAT(read_file(path), Not(HasSubstr("\"old\"")));
}

// A start rewrites the file only when that changes something: its text (another form, repairs)
// or its permissions. Rewriting replaces the file, so the inode tells whether it happened.
TEST(ConfigLoad, WritesBackOnlyWhatChanges) {
  // text builds the file contents, perms are set on it before loading, and rewritten is whether
  // load_config is expected to replace it.
  struct Case {
    const char* name;
    std::function<std::string()> text;
    fs::perms perms;
    bool rewritten;
  };
  const fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  // The first case already matches format_config and is private, so nothing changes; each later
  // case differs in exactly one way: permissions, layout or a needed repair.
  const Case cases[] = {
      {"repaired pretty form, private", [] { return *format_config(default_config()); }, kPrivate,
       false},
      {"repaired pretty form, readable by others", [] { return *format_config(default_config()); },
       kPrivate | fs::perms::others_read, true},
      {"same record, other layout", [] { return dump_compact(config_to_json(default_config())); },
       kPrivate, true},
      {"needs a repair", [] { return minimal_with(R"("proactive": {"interval_minutes": 3})"); },
       kPrivate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path path = config_file_in(tmp.path());
    write_file(path, c.text());
    fs::permissions(path, c.perms);
    // Taken before loading; the replacement is created while this file still exists, so the two
    // cannot share an inode number.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto cfg = load_config(path);
    ASSERT_TRUE(cfg) << cfg.error().display();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    EXPECT_EQ(read_file(path), *format_config(*cfg));
    // Whether or not the file was rewritten, it must end with owner-only read and write.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
  }
}

TEST(ConfigLoad, ParseFailureLeavesTheFileUntouched) {
  // An empty file, an unknown provider name and a missing required field; each is a parse failure,
  // not a read failure.
  for (const std::string& text : {std::string(), std::string("{\"provider\": \"openai\"}"),
                                  minimal_with(R"("memory": {"enabled": true})")}) {
    TempDir tmp;
    const fs::path path = config_file_in(tmp.path());
    write_file(path, text);
    auto cfg = load_config(path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().kind(), QuilloError::Kind::Json);
    EXPECT_EQ(read_file(path), text);
    // A failed parse leaves no backup or temporary beside the file.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
  }
}

TEST(ConfigLoad, InvalidUtf8IsReplacedByDefaultsAndTheOldBytesAreKept) {
  TempDir tmp;
  const fs::path path = config_file_in(tmp.path());
  // The stored bytes are not valid UTF-8; unlike the parse failures above, load_config is expected
  // to recover from this case.
  const std::string damaged = "{\"provider\": \"open_ai\xff\xfe\"}";
  write_file(path, damaged);
  // An earlier backup already exists, and the test expects it to be overwritten with the damaged
  // bytes.
  write_file(tmp.path() / "config.json.unreadable", "an older copy");

  auto cfg = load_config(path);
  ASSERT_TRUE(cfg) << cfg.error().display();
  EXPECT_EQ(*cfg, default_config());
  EXPECT_EQ(read_file(path), default_file_text());
  EXPECT_EQ(read_file(tmp.path() / "config.json.unreadable"), damaged);
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"config.json", "config.json.unreadable"}));
}

// A file that is there but cannot be read is no first start: the user is told, and the file
// (with the settings it may hold) stays exactly as it was. A FIFO must not hold the start up, nor a
// link to an endless device fill memory.
TEST(ConfigLoad, AFileThatCannotBeReadIsReportedAndLeftUntouched) {
  // make creates whatever sits at the path, why is a fragment the error must contain, and
  // needs_non_root marks cases that depend on permission bits.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
    bool needs_non_root;
  };
  const Case cases[] = {
      {"permission denied",
       [](const fs::path& path) {
         write_file(path, minimal_with(R"("status": "work")"));
         fs::permissions(path, fs::perms::none);
       },
       "Permission denied", true},
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file", false},
      {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       "not a regular file", false},
      {"larger than the bound",
       [](const fs::path& path) {
         write_file(path, minimal_with(R"("status": "work")"));
         // One byte past 16 MiB (16,777,217 bytes), the smallest size that must be refused;
         // resize_file pads with zero bytes.
         fs::resize_file(path, (std::uintmax_t{16} << 20) + 1);
       },
       "larger than 16 MiB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips only the cases root would pass, so the others still run as root.
    if (c.needs_non_root && geteuid() == 0) continue;  // file permissions do not bind root
    TempDir tmp;
    const fs::path path = config_file_in(tmp.path());
    c.make(path);
    struct stat before {};
    // lstat compares the entry itself, so the symlink case checks the link and not the device it
    // points to.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    auto cfg = load_config(path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().kind(), QuilloError::Kind::Io);
    // The message must carry the file's path and the reason, followed by the line telling the user
    // to start again.
    EXPECT_THAT(cfg.error().display(), HasSubstr("設定ファイル " + path.string()));
    EXPECT_THAT(cfg.error().display(), HasSubstr(c.why));
    EXPECT_THAT(cfg.error().display(), HasSubstr("起動し直してください。"));

    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
  }
}

// The configuration holds API keys: the folders made for it are private, whatever the umask.
TEST(ConfigLoad, NewFoldersArePrivateUnderAnyUmask) {
  TempDir tmp;
  const fs::path path = config_file_in(tmp.path() / "config" / "dev.pebblet.Pebblet");
  // With umask 0, folders created with a default mode would get full access for everyone, so a
  // 0700 result shows the mode is set explicitly.
  const mode_t saved = ::umask(0);
  // The umask is restored before any ASSERT, so a failure cannot leave it at 0 for later tests.
  auto cfg = load_config(path);
  ::umask(saved);
  ASSERT_TRUE(cfg) << cfg.error().display();
  // Both levels created for the file are checked: the containing folder and its parent.
  for (const fs::path& dir : {path.parent_path(), path.parent_path().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

TEST(ConfigLoad, ADirectoryInPlaceOfTheFileIsAnIoError) {
  TempDir tmp;
  const fs::path path = config_file_in(tmp.path());
  // A directory sits where the file should be; it must be reported, not removed or replaced.
  fs::create_directory(path);
  auto cfg = load_config(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().kind(), QuilloError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigLoad, DirectoryThatCannotBeCreatedIsAnIoError) {
  TempDir tmp;
  // A file named blocker sits where a folder is needed, so creating the folders must fail.
  write_file(tmp.path() / "blocker", "a file, not a folder");
  auto cfg = load_config(config_file_in(tmp.path() / "blocker" / "dev.pebblet.Pebblet"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().kind(), QuilloError::Kind::Io);
  // The expected form is the system's message followed by the OS error number in parentheses.
  EXPECT_EQ(cfg.error().display(), "io error: Not a directory (os error 20)");
}

TEST(ConfigLoad, UnwritableDirectoryIsAnIoErrorWithTheSystemMessage) {
  if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
  TempDir tmp;
  const fs::path dir = tmp.path() / "cfg";
  fs::create_directory(dir);
  write_file(config_file_in(dir), minimal_with(""));
  // The folder can be read but not written, so the file loads but its temporary cannot be created.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // The minimal document is not in the pretty form, so load_config must rewrite it; the failed
  // write is returned as the error rather than the parsed config.
  auto cfg = load_config(config_file_in(dir));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().display(), "io error: Permission denied (os error 13)");
  EXPECT_EQ(read_file(config_file_in(dir)), minimal_with(""));
}

// Holds a file open and locked, as a writer that is alive holds its temporary.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Throws rather than continuing unlocked, because an unlocked file would make the test prove
    // nothing.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
      throw std::runtime_error("cannot lock " + path.string());
  }
  ~HeldLock() { ::close(fd_); }
  // Copying is deleted so the descriptor is closed exactly once.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

TEST(ConfigLoad, RemovesTheTemporariesOfDeadWritersOnly) {
  TempDir tmp;
  const fs::path path = config_file_in(tmp.path());
  write_file(path, minimal_with(""));
  // Left by writers killed before their rename; nobody holds them.
  for (const char* stale : {".config.json.tmp-a1B2c3", ".config.json.tmp-zzzzzz",
                            ".config.json.unreadable.tmp-Q9w8E7"}) {
    // Contents look like partial secrets, which is why stale leftovers must be deleted and not
    // left lying around.
    write_file(tmp.path() / stale, R"({"openai": {"api_key": "sk-secret"})");
  }
  // A writer in the middle of its write, in this process or another, holds its temporary locked.
  write_file(tmp.path() / ".config.json.tmp-L1VE00", R"({"openai": {"api_k)");
  // The lock is held through the load_config call below and is released when the test ends.
  HeldLock live(tmp.path() / ".config.json.tmp-L1VE00");
  // Names that only look alike are not ours to remove.
  std::vector<std::string> kept = {"config.json", ".config.json.tmp-L1VE00"};
  // Too few characters after tmp-, an extra suffix, another base name, or no leading dot: each
  // must survive.
  for (const char* other : {".config.json.tmp-short", ".config.json.tmp-abc123.bak",
                            ".settings.json.tmp-abc123", "config.json.tmp-abc123"}) {
    write_file(tmp.path() / other, "not ours");
    kept.push_back(other);
  }
  // The name matches the temporary pattern, but a directory must still be left alone.
  fs::create_directory(tmp.path() / ".config.json.tmp-f0lder");
  kept.push_back(".config.json.tmp-f0lder");

  ASSERT_TRUE(load_config(path));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(tmp.path()), kept);
}

// Start-up cleaning while other writers are mid-write must never take their temporaries: each of
// their saves succeeds, and the file always ends as one whole record.
TEST(ConfigWrite, CleaningAtStartUpNeverTakesALiveWritersTemporary) {
  // Two threads save large records 150 times each while a third runs start-ups the whole time, so
  // cleaning overlaps with live temporaries.
  TempDir tmp;
  const fs::path path = config_file_in(tmp.path());
  ASSERT_TRUE(write_config(path, default_config()));
  // records[0] is what the file holds before the writers start; the other two are the writers'
  // records.
  std::vector<QuilloConfig> records = {default_config()};
  for (int writer = 0; writer < 2; ++writer) {
    QuilloConfig cfg = default_config();
    // 64 KiB of one letter per writer makes each save long enough to overlap with the cleaning,
    // and makes the two records easy to tell apart.
    cfg.persona.custom_text = std::string(64 * 1024, static_cast<char>('a' + writer));
    records.push_back(cfg);
  }

  std::atomic<bool> writing{true};
  std::atomic<int> failed_saves{0};
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 2; ++writer) {
    // writer is captured by value because the loop variable changes before the thread reads it.
    writers.emplace_back([&, writer] {
      for (int i = 0; i < 150; ++i) {
        if (!write_config(path, records[static_cast<std::size_t>(writer) + 1])) ++failed_saves;
      }
    });
  }
  std::thread starts([&] {
    while (writing) {
      auto cfg = load_config(path);
      if (!cfg) ADD_FAILURE() << cfg.error().display();
    }
  });
  // Writers are joined before writing is cleared, so start-ups keep running for the whole write
  // period.
  for (auto& writer : writers) writer.join();
  writing = false;
  starts.join();

  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
  auto last = parse_config(read_file(path));
  ASSERT_TRUE(last) << last.error().display();
  // A torn or mixed file would either fail to parse or match none of the three records.
  EXPECT_NE(std::find(records.begin(), records.end(), *last), records.end());
}

TEST(ConfigWrite, ReplacesTheTargetOfASymlinkAndKeepsTheLink) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "dotfiles");
  const fs::path target = tmp.path() / "dotfiles" / "pebblet.json";
  // gaming proves below that the target's contents were read through the link.
  write_file(target, minimal_with(R"("status": "gaming")"));
  // Left by a writer that was killed: it lies beside the file the link leads to.
  write_file(tmp.path() / "dotfiles" / ".pebblet.json.tmp-k1LL3d", "{\"api_key\": \"sk-old\"}");
  const fs::path link = config_file_in(tmp.path() / "cfg");
  fs::create_directory(link.parent_path());
  // A relative link, resolved from the cfg folder, so the write must follow it rather than replace
  // it with a regular file.
  fs::create_symlink("../dotfiles/pebblet.json", link);

  auto cfg = load_config(link);
  ASSERT_TRUE(cfg) << cfg.error().display();
  EXPECT_EQ(cfg->status, UserStatus::Gaming);
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path("../dotfiles/pebblet.json"));
  EXPECT_EQ(read_file(target), *format_config(*cfg));
  // The stale temporary beside the target was cleaned and no new one remains, so temporaries live
  // beside the resolved file, not beside the link.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"pebblet.json"});
  EXPECT_EQ(names_in(link.parent_path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigWrite, DanglingSymlinkGetsItsTargetCreated) {
  TempDir tmp;
  const fs::path link = config_file_in(tmp.path());
  // The link points at a file that does not exist, so loading acts as a first start and creates
  // the target.
  fs::create_symlink(tmp.path() / "real.json", link);
  auto cfg = load_config(link);
  ASSERT_TRUE(cfg) << cfg.error().display();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(tmp.path() / "real.json"), default_file_text());
}

TEST(ConfigWrite, StoresExactlyWhatItIsGivenWithoutRepairs) {
  TempDir tmp;
  // The folder new does not exist yet, so write_config must create it too.
  const fs::path path = config_file_in(tmp.path() / "new");
  QuilloConfig cfg = default_config();
  cfg.status = UserStatus::Idle;
  cfg.gaze_follow_cursor = true;
  // An interval of 1 and an empty URL would both be changed by repair_config, so keeping them
  // shows write_config stores its input as given.
  cfg.proactive.interval_minutes = 1;
  cfg.openai.base_url = "";
  ASSERT_TRUE(write_config(path, cfg));
  const std::string text = read_file(path);
  EXPECT_EQ(text, *format_config(cfg));
  EXPECT_THAT(text, HasSubstr(R"("status": "idle")"));
  EXPECT_THAT(text, HasSubstr(R"("gaze_follow_cursor": true)"));
  auto back = parse_config(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);
}

TEST(ConfigWrite, FileIsPrivateToTheUserAndNoTemporaryFileRemains) {
  TempDir tmp;
  const fs::path path = config_file_in(tmp.path());
  write_file(path, "old");
  // The old file is readable by others; the replacement must not inherit that mode.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  QuilloConfig cfg = default_config();
  cfg.openai.api_key = "secret";
  ASSERT_TRUE(write_config(path, cfg));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigWrite, SerialisationFailureWritesNothing) {
  TempDir tmp;
  const fs::path path = config_file_in(tmp.path());
  write_file(path, "previous");
  QuilloConfig cfg = default_config();
  // This byte is not valid UTF-8, so serialisation fails before any file, including a temporary,
  // is touched.
  cfg.persona.custom_text = "\xc3";
  auto written = write_config(path, cfg);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), QuilloError::Kind::Json);
  EXPECT_EQ(read_file(path), "previous");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace pebblet
