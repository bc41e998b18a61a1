#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "account/credentials.hpp"
#include "chat/openai_compat.hpp"
#include "chat/system_prompt.hpp"
#include "chat/text_turn.hpp"
#include "platform/memory_vault.hpp"
#include "stream_server.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

using test::ScopedEnv;
using testing::Arrivals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::StreamExchange;
using testing::StreamServer;

using Row = std::pair<std::string, std::string>;  // role, content

std::string piece_event(const std::string& content) {
  Json chunk = Json::object();
  chunk["object"] = "chat.completion.chunk";
  chunk["choices"] = Json::array({{{"index", 0}, {"delta", {{"content", content}}}}});
  return "data: " + dump_compact(chunk) + "\n\n";
}

std::string whole_reply(const std::string& content) {
  Json body = Json::object();
  body["choices"] = Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}});
  return dump_compact(body);
}

// A store of its own in a fresh folder.
struct Store {
  Store() : lock("db lock poisoned", open(dir)) {}

  static Db open(const test::TempDir& in) {
    auto db = Db::open(in.path());
    if (!db) throw std::runtime_error(db.error().display());
    return std::move(*db);
  }
  // Every message of the session, oldest first.
  std::vector<Row> rows() {
    auto db = lock.lock();
    if (!db) return {};
    auto all = (*db)->recent_messages(1000);
    return all ? *all : std::vector<Row>{};
  }

  test::TempDir dir;
  PoisonLock<Db> lock;
};

class StreamedTurnTest : public ::testing::Test {
 protected:
  // What a running turn has handed over so far.
  struct Run {
    Arrivals<std::string> pieces;
    Arrivals<Result<StreamedReply>> result;
  };

  QuilloConfig config() const {
    QuilloConfig cfg;
    cfg.openai.chat_model = "proxy-chat";
    cfg.openai.base_url = server.base_url() + "/";
    cfg.grok.chat_model = "grok-chat";
    cfg.grok.base_url = server.base_url() + "///";
    return cfg;
  }

  std::shared_ptr<Run> start_turn(std::string text, std::shared_ptr<TurnCancel> control = {},
                                  std::optional<QuilloConfig> cfg = std::nullopt) {
    auto run = std::make_shared<Run>();
    start(run_streamed_text_turn(
              cfg ? *cfg : config(), store.lock, http, vault, std::move(text),
              [run](std::string piece) { run->pieces.push(std::move(piece)); }, std::move(control)),
          [run](Result<StreamedReply> reply) { run->result.push(std::move(reply)); });
    return run;
  }

  static Result<StreamedReply> ended(Run& run) {
    auto result = run.result.take();
    if (!result) return fail(QuilloError::plain("the turn did not end"));
    return std::move(*result);
  }

  std::string note() const { return " (provider=open_ai, base_url=" + server.base_url() + "/)"; }

  ScopedEnv no_proxy_override{"QUILLO_PROXY_URL", nullptr};
  ScopedEnv no_xai_key{"XAI_API_KEY", nullptr};
  StreamServer server;
  HttpClient http;
  MemoryVault vault;
  Store store;
};

TEST_F(StreamedTurnTest, PiecesArriveInOrderBeforeTheEndAndTheTrimmedReplyIsStored) {
  ASSERT_TRUE(set_credentials(vault, {"acc-1", "pa ss:word"}));
  auto run = start_turn("hello");
  auto exchange = server.next();
  ASSERT_TRUE(exchange);
  const auto body = Json::parse(exchange->request().body);
  EXPECT_EQ(body.at("model"), "proxy-chat");
  EXPECT_EQ(body.at("stream"), true);
  const auto& messages = body.at("messages");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_EQ(messages[0].at("content"), system_prompt(config()));
  EXPECT_EQ(messages[1].at("role"), "user");
  EXPECT_EQ(messages[1].at("content"), "hello");
  EXPECT_EQ(exchange->request().header("authorization"), "Basic YWNjLTE6cGEgc3M6d29yZA==");

  ASSERT_TRUE(exchange->start(200, "text/event-stream"));
  ASSERT_TRUE(exchange->send(piece_event("\n  こんにちは")));
  // The server holds the rest back until the first piece is in the caller's hands.
  EXPECT_EQ(run->pieces.take(), "\n  こんにちは");
  ASSERT_TRUE(exchange->send(piece_event("、なのだ。")));
  EXPECT_EQ(run->pieces.take(), "、なのだ。");
  ASSERT_TRUE(exchange->send(piece_event("\u3000\n") + "data: [DONE]\n\n"));
  ASSERT_TRUE(exchange->end());

  auto reply = ended(*run);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "こんにちは、なのだ。");
  EXPECT_FALSE(reply->cancelled);
  EXPECT_EQ(run->pieces.all(),
            (std::vector<std::string>{"\n  こんにちは", "、なのだ。", "\u3000\n"}));
  EXPECT_THAT(store.rows(),
              ElementsAre(Row{"user", "hello"}, Row{"assistant", "こんにちは、なのだ。"}));
}

TEST_F(StreamedTurnTest, StoresAndReturnsWhatTheClassicTurnDoes) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;  // the reply as streamed; the classic turn gets it whole
  } cases[] = {
      {"reply with spaces around", "  やあ \n", {" \n ず", "んだもん", "なのだ。 \n"}},
      {"empty reply", "hi", {}},
      {"blank reply", "hi", {"  ", "\n"}},
  };
  for (const auto& c : cases) {
    std::string whole;
    for (const auto& piece : c.pieces) whole += piece;

    Store classic_store;
    auto classic_run = std::make_shared<Arrivals<Result<std::string>>>();
    start(run_text_turn(config(), classic_store.lock, http, vault, c.text),
          [classic_run](Result<std::string> reply) { classic_run->push(std::move(reply)); });
    auto classic_exchange = server.next();
    ASSERT_TRUE(classic_exchange) << c.name;
    const auto classic_request = Json::parse(classic_exchange->request().body);
    ASSERT_TRUE(classic_exchange->answer(200, "application/json", whole_reply(whole)));
    auto classic = classic_run->take();
    ASSERT_TRUE(classic && *classic) << c.name;

    Store streamed_store;
    auto run = std::make_shared<Run>();
    start(run_streamed_text_turn(
              config(), streamed_store.lock, http, vault, c.text,
              [run](std::string piece) { run->pieces.push(std::move(piece)); },
              std::make_shared<TurnCancel>()),
          [run](Result<StreamedReply> reply) { run->result.push(std::move(reply)); });
    auto exchange = server.next();
    ASSERT_TRUE(exchange) << c.name;
    auto streamed_request = Json::parse(exchange->request().body);
    ASSERT_TRUE(exchange->start(200, "text/event-stream"));
    for (const auto& piece : c.pieces) ASSERT_TRUE(exchange->send(piece_event(piece)));
    ASSERT_TRUE(exchange->send("data: [DONE]\n\n"));
    ASSERT_TRUE(exchange->end());
    auto streamed = ended(*run);
    ASSERT_TRUE(streamed) << c.name << ": " << streamed.error().display();

    EXPECT_EQ(streamed->text, **classic) << c.name;
    EXPECT_FALSE(streamed->cancelled) << c.name;
    EXPECT_EQ(streamed_store.rows(), classic_store.rows()) << c.name;
    EXPECT_EQ(run->pieces.all(), c.pieces) << c.name;
    // The same request but for "stream".
    EXPECT_EQ(streamed_request.at("stream"), true);
    streamed_request.erase("stream");
    EXPECT_EQ(streamed_request, classic_request) << c.name;
  }
}

TEST_F(StreamedTurnTest, AWholeAnswerArrivesAsOnePiece) {
  auto run = start_turn("hi");
  auto exchange = server.next();
  ASSERT_TRUE(exchange);
  ASSERT_TRUE(exchange->answer(200, "application/json", whole_reply("  whole reply\n")));
  auto reply = ended(*run);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "whole reply");
  EXPECT_EQ(run->pieces.all(), std::vector<std::string>{"  whole reply\n"});
  EXPECT_THAT(store.rows(), ElementsAre(Row{"user", "hi"}, Row{"assistant", "whole reply"}));
}

TEST_F(StreamedTurnTest, AStreamThatBreaksOffStoresNoReplyAndNamesTheProvider) {
  // An error event from the upstream, and a connection dropped mid-stream.
  for (const bool error_event : {true, false}) {
    Store fresh;
    auto run = std::make_shared<Run>();
    start(run_streamed_text_turn(
              config(), fresh.lock, http, vault, "hi",
              [run](std::string piece) { run->pieces.push(std::move(piece)); },
              std::make_shared<TurnCancel>()),
          [run](Result<StreamedReply> reply) { run->result.push(std::move(reply)); });
    auto exchange = server.next();
    ASSERT_TRUE(exchange);
    ASSERT_TRUE(exchange->start(200, "text/event-stream"));
    ASSERT_TRUE(exchange->send(piece_event("ずんだ")));
    EXPECT_EQ(run->pieces.take(), "ずんだ");
    if (error_event) {
      ASSERT_TRUE(exchange->send(
          R"(data: {"error":{"message":"Rate limit reached","type":"rate_limit_error"}})"
          "\n\n"));
    } else {
      exchange->drop();
    }
    auto reply = ended(*run);
    ASSERT_FALSE(reply);
    if (error_event) {
      EXPECT_EQ(reply.error().display(), "http error: upstream error: Rate limit reached" + note());
    } else {
      EXPECT_THAT(reply.error().display(), StartsWith("http error: "));
      EXPECT_THAT(reply.error().display(), EndsWith(note()));
    }
    EXPECT_THAT(fresh.rows(), ElementsAre(Row{"user", "hi"}));
  }
}

TEST_F(StreamedTurnTest, RefusedAnswersGiveTheClassicTextWithTheProviderNote) {
  auto grok = config();
  grok.provider = Provider::Grok;
  const struct {
    QuilloConfig cfg;
    int status;
    std::string body;
    std::string display;
  } cases[] = {
      {config(), 401, R"({"error":"Unauthorized"})",
       R"(http status 401: {"error":"Unauthorized"})" + note()},
      {grok, 429, "Daily limit exceeded",
       "http status 429: Daily limit exceeded (provider=grok, base_url=" + server.base_url() +
           "///)"},
  };
  for (const auto& c : cases) {
    auto run = start_turn("hi", std::make_shared<TurnCancel>(), c.cfg);
    auto exchange = server.next();
    ASSERT_TRUE(exchange);
    ASSERT_TRUE(exchange->answer(c.status, "application/json", c.body));
    auto reply = ended(*run);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), c.display);
    EXPECT_THAT(run->pieces.all(), IsEmpty());
  }
  EXPECT_THAT(store.rows(), ElementsAre(Row{"user", "hi"}, Row{"user", "hi"}));
}

TEST_F(StreamedTurnTest, CancellingClosesTheConnectionAndStoresTheKeptText) {
  const struct {
    const char* name;
    std::string kept;
    std::string stored;  // "" for no row
  } cases[] = {
      {"spoken text kept", "  ずんだもんです。\n", "ずんだもんです。"},
      {"nothing kept", " \u3000\n", ""},
  };
  for (const auto& c : cases) {
    Store fresh;
    auto control = std::make_shared<TurnCancel>();
    auto run = std::make_shared<Run>();
    start(run_streamed_text_turn(
              config(), fresh.lock, http, vault, "hi",
              [run](std::string piece) { run->pieces.push(std::move(piece)); }, control),
          [run](Result<StreamedReply> reply) { run->result.push(std::move(reply)); });
    auto exchange = server.next();
    ASSERT_TRUE(exchange) << c.name;
    ASSERT_TRUE(exchange->start(200, "text/event-stream"));
    ASSERT_TRUE(exchange->send(piece_event("ずんだもんです。")));
    EXPECT_EQ(run->pieces.take(), "ずんだもんです。");

    EXPECT_TRUE(control->cancel(c.kept)) << c.name;
    EXPECT_TRUE(control->cancelled());
    EXPECT_FALSE(control->cancel("a second kept text")) << c.name;
    // The upstream sees the client leave.
    EXPECT_TRUE(exchange->wait_for_close()) << c.name;

    auto reply = ended(*run);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().display();
    EXPECT_TRUE(reply->cancelled) << c.name;
    EXPECT_EQ(reply->text, c.stored) << c.name;
    EXPECT_EQ(run->pieces.all(), std::vector<std::string>{"ずんだもんです。"}) << c.name;
    if (c.stored.empty()) {
      EXPECT_THAT(fresh.rows(), ElementsAre(Row{"user", "hi"})) << c.name;
    } else {
      EXPECT_THAT(fresh.rows(), ElementsAre(Row{"user", "hi"}, Row{"assistant", c.stored}))
          << c.name;
    }
  }
}

TEST_F(StreamedTurnTest, CancelledBeforeItsCallTheTurnSendsNothing) {
  auto control = std::make_shared<TurnCancel>();
  ASSERT_TRUE(control->cancel("kept"));
  auto run = start_turn("hi", control);
  auto reply = ended(*run);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_TRUE(reply->cancelled);
  EXPECT_EQ(reply->text, "kept");
  EXPECT_THAT(store.rows(), ElementsAre(Row{"user", "hi"}, Row{"assistant", "kept"}));
  EXPECT_EQ(server.next(std::chrono::milliseconds(0)), nullptr);
}

TEST_F(StreamedTurnTest, ACancelAfterTheEndChangesNothing) {
  auto control = std::make_shared<TurnCancel>();
  auto run = start_turn("hi", control);
  auto exchange = server.next();
  ASSERT_TRUE(exchange);
  ASSERT_TRUE(exchange->start(200, "text/event-stream"));
  ASSERT_TRUE(exchange->send(piece_event("done") + "data: [DONE]\n\n"));
  ASSERT_TRUE(exchange->end());
  auto reply = ended(*run);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_FALSE(control->cancel("too late"));
  EXPECT_FALSE(control->cancelled());
  EXPECT_FALSE(reply->cancelled);
  EXPECT_EQ(reply->text, "done");
  EXPECT_THAT(store.rows(), ElementsAre(Row{"user", "hi"}, Row{"assistant", "done"}));
}

TEST_F(StreamedTurnTest, FailuresBeforeTheCallAreTheClassicOnes) {
  {
    auto control = std::make_shared<TurnCancel>();
    auto blank = ended(*start_turn(" \u3000\n", control));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display(), "empty message");
    // The turn is over: there is nothing left to cancel.
    EXPECT_FALSE(control->cancel("kept"));
    EXPECT_THAT(store.rows(), IsEmpty());
  }
  {
    vault.fail_with("no Secret Service is running");
    auto locked = ended(*start_turn("hi"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().display(),
              QuilloError::message("no Secret Service is running").display());
    vault.fail_with(std::nullopt);
    EXPECT_THAT(store.rows(), ElementsAre(Row{"user", "hi"}));
  }
  {
    test::poison(store.lock);
    auto poisoned = ended(*start_turn("hi"));
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().display(), "db lock poisoned");
  }
  EXPECT_EQ(server.next(std::chrono::milliseconds(0)), nullptr);
}

}  // namespace
}  // namespace pebblet
