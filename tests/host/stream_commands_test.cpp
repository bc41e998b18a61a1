#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/chat_commands.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "stuck_server.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

using test::ScopedEnv;
using ::testing::ElementsAre;
using testing::FakeReply;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::StuckServer;

constexpr const char* kPath = "/v1/chat/completions";

// The page's side of the event channel: every event as it was emitted, from whatever thread.
class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(name, kChatStreamEvent);
    events_.push_back(payload);
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The kinds in order, e.g. {"piece", "piece", "done"}.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.at("kind").get<std::string>());
    return out;
  }
  std::string pieces() const {
    std::string out;
    for (const auto& e : events()) {
      if (e.at("kind") == "piece") out += e.at("text").get<std::string>();
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

std::string sse(const std::vector<std::string>& pieces) {
  std::string body;
  for (const auto& piece : pieces) {
    Json chunk = Json::object();
    chunk["choices"] = Json::array({Json{{"index", 0}, {"delta", Json{{"content", piece}}}}});
    body += "data: " + dump_compact(chunk) + "\n\n";
  }
  return body + "data: [DONE]\n\n";
}

class StreamCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { use_upstream(server.base_url()); }

  void use_upstream(const std::string& base_url) {
    QuilloConfig cfg;
    cfg.provider = Provider::Grok;
    cfg.grok.base_url = base_url;
    cfg.grok.chat_model = "grok-chat";
    auto db = Db::open(dir.path());
    ASSERT_TRUE(db) << db.error().display();
    state =
        std::make_unique<AppState>(std::move(cfg), std::move(*db), std::make_unique<MemoryVault>());
  }

  Result<Json> stream(std::string text, std::string id) {
    return sync_wait(stream_text_message(*state, events, std::move(text), std::move(id)));
  }

  std::vector<std::pair<std::string, std::string>> stored() {
    auto db = state->db.lock();
    EXPECT_TRUE(db);
    auto rows = (*db)->recent_messages(100);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::pair<std::string, std::string>>{};
  }

  ScopedEnv no_xai_key{"XAI_API_KEY", nullptr};
  test::TempDir dir;
  FakeServer server;
  RecordingEvents events;
  std::unique_ptr<AppState> state;
};

TEST_F(StreamCommandsTest, PiecesThenOneDoneEventAndTheClassicResult) {
  server.reply(kPath,
               {200, sse({"  こんにちは", "、ずんだもん", "なのだ。\n"}), "text/event-stream"});
  auto result = stream("やあ", "turn-1");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(dump_compact(*result), R"({"assistant_text":"こんにちは、ずんだもんなのだ。"})");

  const auto kinds = events.kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "done");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 1);
  EXPECT_EQ(events.pieces(), "  こんにちは、ずんだもんなのだ。\n");
  const Json done = events.events().back();
  EXPECT_EQ(done.at("stream_id"), "turn-1");
  EXPECT_EQ(done.at("assistant_text"), "こんにちは、ずんだもんなのだ。");
  EXPECT_EQ(done.at("cancelled"), false);
  for (const auto& e : events.events()) EXPECT_EQ(e.at("stream_id"), "turn-1");

  EXPECT_THAT(stored(), ElementsAre(std::pair<std::string, std::string>{"user", "やあ"},
                                    std::pair<std::string, std::string>{
                                        "assistant", "こんにちは、ずんだもんなのだ。"}));
  const auto body = Json::parse(server.requests().at(0).body);
  EXPECT_EQ(body.at("stream"), true);
}

TEST_F(StreamCommandsTest, AFailedTurnEndsWithOneErrorEventCarryingTheCommandsError) {
  server.reply(kPath, {500, R"({"error":"upstream down"})"});
  auto result = stream("やあ", "turn-2");
  ASSERT_FALSE(result);
  const std::string error = result.error().display();
  EXPECT_THAT(error, HasSubstr("500"));
  EXPECT_THAT(error, HasSubstr("(provider=grok, base_url=" + server.base_url() + ")"));
  ASSERT_THAT(events.kinds(), ElementsAre("error"));
  EXPECT_EQ(events.events().back().at("error"), error);
  // As in the classic turn: the user's message stays, with no answer.
  EXPECT_THAT(stored(), ElementsAre(std::pair<std::string, std::string>{"user", "やあ"}));
}

TEST_F(StreamCommandsTest, ABadStreamIdIsRefusedBeforeAnythingRunsOrIsSaid) {
  for (const auto& id : {std::string(), std::string(65, 'a'), std::string("a b"),
                         std::string("ずん"), std::string("x\"y")}) {
    auto result = stream("やあ", id);
    ASSERT_FALSE(result) << id;
    EXPECT_THAT(result.error().display(), HasSubstr("invalid stream_id")) << id;
  }
  EXPECT_THAT(events.events(), IsEmpty());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_THAT(stored(), IsEmpty());
}

TEST_F(StreamCommandsTest, CancellingKeepsTheSpokenTextAndFreesTheId) {
  StuckServer stuck;
  use_upstream(stuck.base_url());
  auto running = std::async(std::launch::async, [&] { return stream("長い話をして", "long"); });
  // The turn is registered before its call goes out; once the upstream holds the connection, the
  // turn is waiting on it.
  for (int i = 0; i < 1000 && stuck.connections() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stuck.connections(), 1u);

  auto twin = stream("もう一つ", "long");
  ASSERT_FALSE(twin);
  EXPECT_THAT(twin.error().display(), HasSubstr("already running"));

  auto cancelled = cancel_text_stream(*state, "long", std::string("  最初の文なのだ。 "));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(dump_compact(*result), R"({"assistant_text":"最初の文なのだ。"})");
  ASSERT_THAT(events.kinds(), ElementsAre("done"));
  EXPECT_EQ(events.events().back().at("cancelled"), true);
  EXPECT_THAT(stored(),
              ElementsAre(std::pair<std::string, std::string>{"user", "長い話をして"},
                          std::pair<std::string, std::string>{"assistant", "最初の文なのだ。"}));

  // Gone from the running streams: cancelling again does nothing, and the id is free again.
  auto again = cancel_text_stream(*state, "long", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(StreamCommandsTest, CancellingWithNothingSpokenStoresNoReply) {
  StuckServer stuck;
  use_upstream(stuck.base_url());
  auto running = std::async(std::launch::async, [&] { return stream("やあ", "quiet"); });
  for (int i = 0; i < 1000 && stuck.connections() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(*cancel_text_stream(*state, "quiet", std::string(" \n")));
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(dump_compact(*result), R"({"assistant_text":""})");
  EXPECT_THAT(stored(), ElementsAre(std::pair<std::string, std::string>{"user", "やあ"}));
}

// Through the dispatcher, as the page calls it: the events go to the sink of the command
// context, and the final one is out before the answer.
TEST_F(StreamCommandsTest, TheDispatcherGivesTheCommandItsEventSinkAndAnswersAfterTheEnd) {
  server.reply(kPath, {200, sse({"一つ目。", "二つ目。"}), "text/event-stream"});
  test::TempDir tmp;
  AppDirs dirs{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache",
               tmp.path() / "run"};
  ThreadPool workers{2};
  std::promise<std::pair<CommandOutcome, std::size_t>> answered;
  Dispatcher dispatcher(CommandContext{state.get(), &dirs, nullptr, &events}, command_table(),
                        workers, [](std::function<void()> task) { task(); });
  Json args = Json::object();
  args["text"] = "話して";
  args["stream_id"] = "via-dispatch";
  dispatcher.dispatch("stream_text_message", args, [&](CommandOutcome outcome) {
    answered.set_value({std::move(outcome), events.events().size()});
  });
  auto [outcome, events_before_answer] = answered.get_future().get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(dump_compact(*outcome), R"({"assistant_text":"一つ目。二つ目。"})");
  EXPECT_EQ(events.kinds().back(), "done");
  EXPECT_EQ(events_before_answer, events.events().size());
  dispatcher.wait_idle();
}

}  // namespace
}  // namespace pebblet
