#include "app/memory_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/chat_commands.hpp"
#include "app/host.hpp"
#include "chat/profile.hpp"
#include "config/config.hpp"
#include "core/utf8.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using ::testing::ElementsAre;
using testing::FakeReply;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordedRequest;
using ::testing::StartsWith;

// The fake server routes every chat request, turn or rewrite, through this one path.
constexpr const char* kPath = "/v1/chat/completions";
// Prefix of the system message that carries the stored profile in a turn.
constexpr std::string_view kMemoryNote = "Memory (structured JSON):\n";

// Builds a chat-completions body with a single assistant message holding the content.
std::string reply_with(const std::string& content) {
  Json body = Json::object();
  body["choices"] = Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}});
  return dump_compact(body);
}

// Turns the recorded request's messages array into role and content pairs, in order.
std::vector<std::pair<std::string, std::string>> messages_of(const RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json body = Json::parse(request.body);
  for (const auto& m : body.at("messages")) {
    out.emplace_back(m.at("role").get<std::string>(), m.at("content").get<std::string>());
  }
  return out;
}

// The profile rewrite is the only request whose rules open with this.
bool is_rewrite(const RecordedRequest& request) {
  // Only the first message, the rules, is checked for this prefix.
  return messages_of(request).at(0).second.starts_with("You keep the memory");
}

// A stand-in model: turns are answered "はい", rewrites as the test says. A
// rewrite can be held until the test releases it.
class Model {
 public:
  // The handler runs on the server's threads. A turn gets "はい" at once. A rewrite is counted and
  // announced first, then waits while hold_ is set, and finally returns the reply stored at that
  // moment.
  Model() {
    server.on(kPath, [this](const RecordedRequest& request) {
      if (!is_rewrite(request)) return FakeReply{200, reply_with("はい")};
      std::unique_lock lock(mutex_);
      ++rewrites_arrived_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
      return rewrite_reply_;
    });
  }
  // Releasing here lets any held handler return before the server, declared last and so destroyed
  // first, stops its threads.
  ~Model() { release(); }

  void answer_rewrites(FakeReply reply) {
    std::lock_guard lock(mutex_);
    rewrite_reply_ = std::move(reply);
  }
  void hold_rewrites() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // Arrivals are counted before the hold, so this returns while those rewrites are still held.
  void wait_for_rewrites(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return rewrites_arrived_ >= count; });
  }

  // Splits the server's recorded requests by is_rewrite. Turns keeps the complement.
  std::vector<RecordedRequest> rewrites() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (is_rewrite(r)) out.push_back(r);
    }
    return out;
  }
  std::vector<RecordedRequest> turns() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (!is_rewrite(r)) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int rewrites_arrived_ = 0;
  FakeReply rewrite_reply_{200, reply_with("- 名前はたろう")};

 public:
  // Last, so that its threads stop before the state above goes away.
  FakeServer server;
};

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuilloConfig cfg;
    cfg.provider = Provider::Grok;
    cfg.grok.base_url = model.server.base_url();
    cfg.grok.chat_model = "grok-chat";
    cfg.grok.api_key = "xai-test";
    auto db = Db::open(dirs.data);
    ASSERT_TRUE(db) << db.error().display();
    state =
        std::make_unique<AppState>(std::move(cfg), std::move(*db), std::make_unique<MemoryVault>());
    MemoryKeeper::Settings settings;
    // From the tests, a rewrite becomes due after two turns once at least ten minutes have passed
    // since the previous one.
    settings.pace = {2, 10min};
    // The keeper reads the test's clock under clock_mutex, the same lock advance takes.
    settings.now = [this] {
      std::lock_guard lock(clock_mutex);
      return now;
    };
    state->memory.configure(std::move(settings));
  }

  // Release comes first; otherwise a rewrite still held would keep wait_idle from returning.
  void TearDown() override {
    model.release();
    if (state) state->memory.wait_idle();
  }

  void advance(std::chrono::seconds by) {
    std::lock_guard lock(clock_mutex);
    now += by;
  }

  // One turn through the command; the rewrite it may start runs to its end before this returns.
  void turn(const std::string& text) {
    auto answer = sync_wait(send_text_message(*state, text));
    ASSERT_TRUE(answer) << answer.error().display();
    state->memory.wait_idle();
  }

  Json memory() {
    auto got = get_memory_profile(*state);
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : Json();
  }
  std::string profile() { return memory().at("profile").get<std::string>(); }

  // Both variables are unset for the fixture's lifetime, so the machine's environment cannot
  // redirect the requests.
  ScopedEnv no_proxy_override{"QUILLO_PROXY_URL", nullptr};
  ScopedEnv no_xai_key{"XAI_API_KEY", nullptr};
  test::TempDir tmp;
  AppDirs dirs{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache",
               tmp.path() / "run"};
  Model model;
  std::mutex clock_mutex;
  // Starting 24 h past the clock's zero puts the first two turns well beyond the interval, so they
  // bring a rewrite without any advance.
  MemoryKeeper::Clock::time_point now = MemoryKeeper::Clock::time_point{} + 24h;
  std::unique_ptr<AppState> state;
};

TEST_F(MemoryTest, ARewriteReadsTheProfileAndTheTalkAndTheNextTurnUsesItsAnswer) {
  ASSERT_TRUE(set_memory_profile(*state, "- 猫が好き"));
  turn("たろうって呼んでね");
  // A single turn is below the pace's count of two.
  EXPECT_THAT(model.rewrites(), IsEmpty()) << "one turn is not enough";
  turn("よろしく");
  auto rewrites = model.rewrites();
  ASSERT_EQ(rewrites.size(), 1u);
  const auto sent = messages_of(rewrites[0]);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].first, "user");
  // The rewrite quotes the current profile, then every turn since the last rewrite, as user and
  // companion lines.
  EXPECT_EQ(sent[1].second,
            "現在のプロフィール:\n- 猫が好き\n\n最近の会話:\n"
            "ユーザー: たろうって呼んでね\nコンパニオン: はい\n"
            "ユーザー: よろしく\nコンパニオン: はい\n");
  EXPECT_EQ(Json::parse(rewrites[0].body).at("model"), "grok-chat");
  EXPECT_EQ(rewrites[0].header("authorization"), "Bearer xai-test");

  EXPECT_EQ(profile(), "- 名前はたろう");
  EXPECT_FALSE(memory().at("updated_at").is_null());
  turn("次の話");
  const auto next = messages_of(model.turns().back());
  // The stored answer reaches the model as the second message of the next turn, prefixed by
  // kMemoryNote.
  EXPECT_EQ(next.at(1), (std::pair<std::string, std::string>{
                            "system", std::string(kMemoryNote) + "- 名前はたろう"}));
}

TEST_F(MemoryTest, PaceCountsTurnsAndKeepsTheInterval) {
  turn("1");
  turn("2");
  ASSERT_EQ(model.rewrites().size(), 1u);
  turn("3");
  turn("4");
  // Turns 3 and 4 reach the count of two, but the clock has not moved since the first rewrite.
  EXPECT_EQ(model.rewrites().size(), 1u) << "two more turns, but within ten minutes";
  advance(10min);
  turn("5");
  auto rewrites = model.rewrites();
  ASSERT_EQ(rewrites.size(), 2u);
  // The second rewrite reads only what was said since the first one.
  EXPECT_THAT(messages_of(rewrites[1]).at(1).second,
              HasSubstr("最近の会話:\nユーザー: 3\nコンパニオン: はい\nユーザー: 4\n"));
  // Turn 2 already went into the first rewrite, so it is not quoted again.
  EXPECT_THAT(messages_of(rewrites[1]).at(1).second, ::testing::Not(HasSubstr("ユーザー: 2\n")));
}

TEST_F(MemoryTest, AnswersThatFailOrSayNothingKeepTheProfile) {
  ASSERT_TRUE(set_memory_profile(*state, "- 古いプロフィール"));
  // Covers a server error, a body that is not JSON, an answer emptied by the secret filter, and an
  // answer that only says there is nothing.
  const FakeReply answers[] = {
      {500, R"({"error":"boom"})"},
      {200, "not json"},
      {200, reply_with("- パスワードは abc")},  // nothing left after the secret filter
      {200, reply_with("なし")},
  };
  std::size_t asked = 0;
  for (const auto& answer : answers) {
    model.answer_rewrites(answer);
    // Advancing each round keeps the interval from being the reason a rewrite is not asked.
    advance(10min);
    turn("a");
    turn("b");
    // Exactly one more rewrite per answer, so each answer really was requested.
    ASSERT_EQ(model.rewrites().size(), ++asked) << answer.body;
    EXPECT_EQ(profile(), "- 古いプロフィール") << answer.body;
  }
}

TEST_F(MemoryTest, AFailedRewriteIsTriedAgainAfterTheIntervalWithTheSameTalk) {
  // The first rewrite fails with 503, and the next one succeeds.
  model.answer_rewrites({503, R"({"error":"busy"})"});
  turn("最初の話");
  turn("二つ目");
  ASSERT_EQ(model.rewrites().size(), 1u);

  model.answer_rewrites({200, reply_with("- 新しい")});
  // 5 + 5 minutes reaches the ten-minute interval only after the second advance.
  advance(5min);
  turn("三つ目");
  EXPECT_EQ(model.rewrites().size(), 1u) << "not again within the interval";
  advance(5min);
  turn("四つ目");
  auto rewrites = model.rewrites();
  ASSERT_EQ(rewrites.size(), 2u);
  // The retry still quotes the first turn, so the failed rewrite's talk was kept.
  EXPECT_THAT(messages_of(rewrites[1]).at(1).second,
              HasSubstr("最近の会話:\nユーザー: 最初の話\n"));
  EXPECT_EQ(profile(), "- 新しい");
}

TEST_F(MemoryTest, AnOverlongAnswerIsBoundedBeforeItIsStored) {
  std::string answer;
  // Sixty lines of about sixteen characters each come to roughly 960, well over kProfileLimit,
  // which is 600 as the refusal text below shows.
  for (int i = 0; i < 60; ++i) answer += "- とても長い事実の行その" + std::to_string(i) + "\n";
  model.answer_rewrites({200, reply_with(answer)});
  turn("a");
  turn("b");
  const std::string stored = profile();
  const std::size_t scalars = count_scalars(stored);
  EXPECT_LE(scalars, kProfileLimit);
  // Together these show the answer was cut near the limit, from its end, rather than dropped.
  EXPECT_GT(scalars, kProfileLimit - 20);
  EXPECT_THAT(stored, StartsWith("- とても長い事実の行その0\n"));
}

TEST_F(MemoryTest, CommandsReadEditDisableAndForget) {
  auto state_json = memory();
  EXPECT_EQ(
      state_json,
      (Json{
          {"profile", ""}, {"enabled", true}, {"updated_at", nullptr}, {"limit", kProfileLimit}}));

  // Whitespace around the edited text is trimmed before it is stored.
  auto edited = set_memory_profile(*state, "  - 紅茶派\n");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->at("profile"), "- 紅茶派");

  // kProfileLimit + 1 gives 601 characters; the refusal names the limit and the actual length.
  std::string too_long(kProfileLimit + 1, 'x');
  auto refused = set_memory_profile(*state, too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the profile is longer than 600 characters (601)");
  EXPECT_EQ(profile(), "- 紅茶派") << "a refused edit loses nothing";

  // Switching off also writes the config file, which is read back from disk below.
  auto disabled = set_memory_enabled(dirs, *state, false);
  ASSERT_TRUE(disabled) << disabled.error().display();
  EXPECT_EQ(disabled->at("enabled"), false);
  auto on_disk = load_config(config_file_in(dirs.config));
  ASSERT_TRUE(on_disk);
  EXPECT_FALSE(on_disk->memory.enabled);
  // Off: turns neither send the profile nor start rewrites.
  turn("1");
  turn("2");
  turn("3");
  EXPECT_THAT(model.rewrites(), IsEmpty());
  // None of the messages in the last turn carries the memory note.
  for (const auto& [role, content] : messages_of(model.turns().back())) {
    EXPECT_FALSE(content.starts_with(kMemoryNote));
  }

  ASSERT_TRUE(set_memory_enabled(dirs, *state, true));
  auto forgotten = forget_memory(*state);
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->at("profile"), "");
  EXPECT_TRUE(forgotten->at("updated_at").is_null());

  // What was said before forgetting is never read by a later rewrite.
  turn("あとの話1");
  turn("あとの話2");
  auto rewrites = model.rewrites();
  ASSERT_EQ(rewrites.size(), 1u);
  const std::string quoted = messages_of(rewrites[0]).at(1).second;
  // With the profile forgotten, the rewrite quotes this placeholder instead of an empty profile.
  EXPECT_THAT(quoted, HasSubstr("（まだなし）"));
  EXPECT_THAT(quoted, HasSubstr("あとの話1"));
  EXPECT_THAT(quoted, ::testing::Not(HasSubstr("ユーザー: 1\n")));
}

TEST_F(MemoryTest, TheUsersChangesWinOverARewriteUnderWay) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string profile_after;
  };
  // Each change happens while the keeper's rewrite is held at the model.
  const Case cases[] = {
      {"edit", [this] { ASSERT_TRUE(set_memory_profile(*state, "- 手で書いた")); }, "- 手で書いた"},
      {"forget", [this] { ASSERT_TRUE(forget_memory(*state)); }, ""},
      {"switch off", [this] { ASSERT_TRUE(set_memory_enabled(dirs, *state, false)); }, ""},
  };
  int rewrites = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts enabled and empty, whatever the previous case left.
    ASSERT_TRUE(set_memory_enabled(dirs, *state, true));
    ASSERT_TRUE(forget_memory(*state));
    model.hold_rewrites();
    // Moves the clock past the interval so the second turn makes a rewrite due.
    advance(10min);
    ASSERT_TRUE(sync_wait(send_text_message(*state, "x")));
    // The turn that makes the rewrite due answers while the model still holds the rewrite.
    ASSERT_TRUE(sync_wait(send_text_message(*state, "y")));
    // The Model counts arrivals across all cases, so the expected total grows by one per case.
    model.wait_for_rewrites(++rewrites);
    c.change();
    model.release();
    // After the release, the held rewrite finishes; its answer must not overwrite the user's
    // change.
    state->memory.wait_idle();
    EXPECT_EQ(profile(), c.profile_after);
  }
}

TEST_F(MemoryTest, StreamedTurnsCountToo) {
  NoEvents events;
  // Streamed turns use distinct ids, and two of them meet the pace's count just like two sent
  // turns.
  ASSERT_TRUE(sync_wait(stream_text_message(*state, events, "a", "s1")));
  ASSERT_TRUE(sync_wait(stream_text_message(*state, events, "b", "s2")));
  state->memory.wait_idle();
  EXPECT_EQ(model.rewrites().size(), 1u);
  EXPECT_EQ(profile(), "- 名前はたろう");
}

TEST(MemoryInTheHost, ClosingWhileARewriteWaitsOnTheModelNeitherHangsNorWrites) {
  ScopedEnv no_xai_key{"XAI_API_KEY", nullptr};
  test::TempDir tmp;
  const AppDirs dirs{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache",
                     tmp.path() / "run"};
  Model model;
  model.hold_rewrites();
  QuilloConfig cfg = default_config();
  cfg.provider = Provider::Grok;
  cfg.grok.base_url = model.server.base_url();
  cfg.grok.api_key = "xai-test";
  ASSERT_TRUE(write_config(config_file_in(dirs.config), cfg));
  {
    auto host = Host::start(
        dirs, nullptr, [](std::function<void()> task) { task(); }, std::make_unique<MemoryVault>());
    ASSERT_TRUE(host) << host.error().display();
    MemoryKeeper::Settings settings;
    // One turn and no interval make a rewrite due after the very first message.
    settings.pace = {1, 0s};
    (*host)->state().memory.configure(settings);
    std::promise<CommandOutcome> answered;
    (*host)->dispatch("send_text_message", Json{{"text", "こんにちは"}},
                      [&](CommandOutcome outcome) { answered.set_value(std::move(outcome)); });
    auto outcome = answered.get_future().get();
    ASSERT_TRUE(outcome) << outcome.error();
    // The turn has answered; its rewrite now waits on the model, on the host's own workers.
    model.wait_for_rewrites(1);
  }
  // The held handler is released only after the host has gone, so the answer arrives with nobody
  // left to store it.
  model.release();
  auto db = Db::open(dirs.data);
  ASSERT_TRUE(db);
  // An empty optional means no profile was ever written under kProfileKey.
  auto stored = db->get_memory(kProfileKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::nullopt);
}

TEST(MemoryUnavailableStore, CommandsAnswerWithTheReason) {
  // A store that is unavailable makes every memory command fail with the store's own error text.
  AppState state(QuilloConfig{}, Db::unavailable(QuilloError::plain("the store is gone")),
                 std::make_unique<MemoryVault>());
  EXPECT_EQ(get_memory_profile(state).error().display(), "the store is gone");
  EXPECT_EQ(set_memory_profile(state, "- x").error().display(), "the store is gone");
  EXPECT_EQ(forget_memory(state).error().display(), "the store is gone");
}

}  // namespace
}  // namespace pebblet
