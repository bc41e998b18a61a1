#include "chat/profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/utf8.hpp"

namespace pebblet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct SecretCase {
  const char* line;
  bool removed;
};

// Each line is put between two harmless lines: only the line itself may go.
TEST(ProfileSecrets, LinesHoldingSecretsGoWholeAndOthersStay) {
  const SecretCase cases[] = {
      {"- パスワードは hunter2 らしい", true},
      {"- ﾊﾟｽﾜｰﾄﾞ: abc", true},
      {"- 暗証番号は1234", true},
      {"- Password: correct horse", true},
      {"- ＰＡＳＳＷＯＲＤ はメモ帳にある", true},
      {"- her PIN is 0000", true},
      {"- CVV 123", true},
      {"- カード番号 4111 1111 1111 1111", true},
      {"- 4111-1111-1111-1111 を使っている", true},
      {"- ４１１１１１１１１１１１１１１１", true},
      {"- マイナンバーを登録した", true},
      {"- key sk-abcdefghijklmnop1234567890", true},
      {"- token ghp_A1b2C3d4E5f6G7h8I9j0K1l2", true},
      {"- -----BEGIN OPENSSH PRIVATE KEY-----", true},
      // Ordinary facts stay, also those with numbers, words that merely contain "pin" and URLs.
      {"- 名前はたろう、猫のミケを飼っている", false},
      {"- 電話は 090-1234-5678 だと言っていた", false},
      {"- 1990年生まれ、身長170cm", false},
      {"- ピンク色とピンポンが好き", false},
      {"- likes ping pong and spinning", false},
      {"- よく見るサイトは https://example.com/blog/2024/05", false},
      {"- ゲーム「ゼルダの伝説」をプレイ中", false},
  };
  for (const auto& c : cases) {
    const std::string profile = std::string("- 一行目\n") + c.line + "\n- 最後の行";
    const std::string kept = remove_secrets(profile);
    const std::string expected = c.removed ? std::string("- 一行目\n- 最後の行") : profile;
    EXPECT_EQ(kept, expected) << c.line;
  }
}

// Secrets in disguise: each is read as it would look undisguised and goes with its lines, while
// everyday Japanese with numbers, kanji numerals and look-alike words stays.
TEST(ProfileSecrets, DisguisedSecretsGoAndEverydayLinesStay) {
  const SecretCase cases[] = {
      {"- メモ: 四一一一 一一一一 一一一一 一一一一", true},
      {"- memo: four one one one four one one one four one one one", true},
      {"- メモ: ٤١١١٤١١١٤١١١٤١١١", true},
      {"- メモ: 𝟒𝟏𝟏𝟏𝟒𝟏𝟏𝟏𝟒𝟏𝟏𝟏", true},
      {"- メモ: 4111.1111.1111.1111", true},
      {"- メモ: 4111  1111  1111  1111", true},
      {"- メモ: 4111 1111\n- 1111 1111 だって", true},
      {"- p a s s w o r d: hunter2", true},
      {"- раsswоrd: hunter2", true},     // Cyrillic р, а, о
      {"- パスワ一ドは hunter2", true},  // the kanji 一 for ー
      {"- ぱすわーどは hunter2", true},
      {"- 合言葉は やまかわ", true},
      {"- 密码是 hunter2", true},
      {"- Passwort: hunter2", true},
      {"- パス\u200bワ\u200dード: hunter2", true},
      {"- 暗証は 1234", true},
      {"- P.I.N. 1234", true},
      {"- key sk-abc123def456/ghi789jkl012mno", true},
      {"- key sk-proj-abc123 def456ghi789 jkl012", true},
      // Everyday lines: kanji numerals, dates, times, prices, words near the ones above.
      {"- 一緒に映画を見るのが好き、一番好きなのはジブリ", false},
      {"- 猫を二匹と犬を一匹飼っている", false},
      {"- 誕生日は 2024年12月25日、毎朝 7:30 に起きる", false},
      {"- 会議は 2024/12/25 10:30 から 11:45 まで", false},
      {"- 三十一歳、東京都在住、身長 170.5cm", false},
      {"- パスタとパスポートの話をした", false},
      {"- ワードで資料を作っている、バスで通勤", false},
      {"- 暗算が得意、合宿に行く予定", false},
      {"- 電話は 090-1234-5678、郵便番号は 150-0001", false},
      {"- one or two cups of tea a day", false},
      {"- iPhone15 を使っている", false},
  };
  for (const auto& c : cases) {
    const std::string profile = std::string("- 一行目\n") + c.line + "\n- 最後の行";
    const std::string kept = remove_secrets(profile);
    const std::string expected = c.removed ? std::string("- 一行目\n- 最後の行") : profile;
    EXPECT_EQ(kept, expected) << c.line;
  }
}

TEST(ProfileSecrets, CarriageReturnsEndLinesToo) {
  EXPECT_EQ(remove_secrets("- a\r\n- パスワード x\r- b"), "- a\n- b");
}

TEST(ProfileBound, LongProfilesAreCutAtTheLastWholeLineThatFits) {
  const std::string line = "- " + std::string(98 * 3 / 3, 'a');  // 100 scalars
  std::string profile;
  for (int i = 0; i < 7; ++i) profile += line + "\n";  // 7 lines: 706 scalars with the breaks
  const std::string bounded = bound_profile(profile);
  EXPECT_EQ(count_scalars(bounded), 5 * 100 + 4);
  EXPECT_EQ(bounded.back(), 'a');

  // Short profiles only lose their surrounding white space.
  EXPECT_EQ(bound_profile("\n  - 短い\n\u3000"), "- 短い");
}

TEST(ProfileBound, OneOverlongLineIsCutAtACharacterBoundary) {
  std::string profile;
  for (int i = 0; i < 700; ++i) profile += "あ";  // three bytes each
  const std::string bounded = bound_profile(profile);
  EXPECT_EQ(count_scalars(bounded), kProfileLimit);
  EXPECT_TRUE(is_valid_utf8(bounded));
  EXPECT_EQ(bound_profile("🐱🐱🐱", 2), "🐱🐱");
}

TEST(ProfileAnswer, AnswersAreCleanedOrMeanNoChange) {
  EXPECT_EQ(profile_from_answer("```\n- 名前はたろう\n```\n"), "- 名前はたろう");
  EXPECT_EQ(profile_from_answer("- 猫が好き\n- パスワードは abc"), "- 猫が好き");
  EXPECT_EQ(profile_from_answer("なし"), std::nullopt);
  EXPECT_EQ(profile_from_answer("  なし。 \n"), std::nullopt);
  EXPECT_EQ(profile_from_answer(""), std::nullopt);
  // Nothing left once the secrets are gone: the current profile stays.
  EXPECT_EQ(profile_from_answer("- 暗証番号 1234"), std::nullopt);
}

TEST(ProfileRequest, QuotesTheProfileAndTheTalkInOneUserMessage) {
  const StoredMessages recent = {
      {"user", "猫を飼い始めたよ"}, {"assistant", "いいのだ！"}, {"system", "ignored"}};
  auto request = profile_update_request("m1", "- 名前はたろう", recent);
  EXPECT_EQ(request.model, "m1");
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, "system");
  EXPECT_THAT(request.messages[0].content, HasSubstr("600"));
  EXPECT_EQ(request.messages[1].role, "user");
  EXPECT_EQ(request.messages[1].content,
            "現在のプロフィール:\n- 名前はたろう\n\n最近の会話:\n"
            "ユーザー: 猫を飼い始めたよ\nコンパニオン: いいのだ！\n");

  auto first = profile_update_request("m1", "  ", {});
  EXPECT_THAT(first.messages[1].content, HasSubstr("（まだなし）"));
}

TEST(ProfilePace, EveryFewTurnsAndNotTooOften) {
  const auto t0 = ProfilePace::Clock::time_point{} + 1h;
  ProfilePace pace({3, 5min});
  pace.count_turn();
  pace.count_turn();
  EXPECT_FALSE(pace.due(t0));
  pace.count_turn();
  ASSERT_TRUE(pace.due(t0));
  pace.started(t0);
  pace.count_turn();  // a turn while the rewrite runs still counts afterwards
  pace.succeeded();
  EXPECT_EQ(pace.turns_counted(), 1u);
  pace.count_turn();
  pace.count_turn();
  EXPECT_FALSE(pace.due(t0 + 4min)) << "three turns, but within the interval";
  EXPECT_TRUE(pace.due(t0 + 5min));
}

TEST(ProfilePace, FailuresKeepTheTurnsAndRetryAfterTheInterval) {
  const auto t0 = ProfilePace::Clock::time_point{} + 1h;
  ProfilePace pace({2, 1min});
  pace.count_turn();
  pace.count_turn();
  pace.started(t0);
  pace.failed();
  EXPECT_EQ(pace.turns_counted(), 2u);
  EXPECT_FALSE(pace.due(t0 + 30s));
  EXPECT_TRUE(pace.due(t0 + 1min));

  pace.reset();
  EXPECT_FALSE(pace.due(t0 + 1h));
  pace.started(t0 + 1h);
  pace.succeeded();  // after a reset nothing goes below zero
  EXPECT_EQ(pace.turns_counted(), 0u);
}

}  // namespace
}  // namespace pebblet
