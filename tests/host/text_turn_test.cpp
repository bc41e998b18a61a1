#include "app/chat_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/credentials.hpp"
#include "chat/openai_compat.hpp"
#include "chat/system_prompt.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"

namespace pebblet {

// Readable failure output for message lists.
static void PrintTo(const ChatMessage& message, std::ostream* out) {
  *out << "{" << message.role << ", " << ::testing::PrintToString(message.content) << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeReply;
using testing::FakeServer;
using ::testing::IsEmpty;
using testing::RecordedRequest;
using ::testing::StartsWith;

constexpr const char* kPath = "/v1/chat/completions";

using test::ScopedEnv;

std::string reply_with(const std::string& content) {
  Json body = Json::object();
  body["id"] = "c1";
  body["choices"] = Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}});
  return dump_compact(body);
}

// A connection of the test's own to the store's file, as another program would open it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(raw));
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) throw std::runtime_error(text);
  }

  void put_memory(const std::string& key, const std::string& value) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_.get(),
                       "INSERT INTO memory (key, value, updated_at) VALUES (?1, ?2, "
                       "'2025-01-01T00:00:00Z')",
                       -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
  }

  // Every stored message, in storing order.
  std::vector<ChatMessage> messages() {
    std::vector<ChatMessage> out;
    auto collect = [](void* target, int, char** values, char**) {
      static_cast<std::vector<ChatMessage>*>(target)->push_back({values[0], values[1]});
      return 0;
    };
    sqlite3_exec(db_.get(), "SELECT role, content FROM messages ORDER BY created_at", collect, &out,
                 nullptr);
    return out;
  }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

class TextTurnTest : public ::testing::Test {
 protected:
  void SetUp() override { make_state(base_config()); }

  QuilloConfig base_config() const {
    QuilloConfig cfg;
    cfg.openai.chat_model = "proxy-chat";
    cfg.openai.base_url = server.base_url() + "/";
    cfg.grok.chat_model = "grok-chat";
    cfg.grok.base_url = server.base_url();
    return cfg;
  }

  void make_state(QuilloConfig cfg) {
    auto db = Db::open(dir.path());
    ASSERT_TRUE(db) << db.error().display();
    auto vault_owner = std::make_unique<MemoryVault>();
    vault = vault_owner.get();
    state = std::make_unique<AppState>(std::move(cfg), std::move(*db), std::move(vault_owner));
  }

  void set_config(const QuilloConfig& cfg) { **state->cfg.lock() = cfg; }
  QuilloConfig config() { return **state->cfg.lock(); }

  Result<Json> turn(std::string text) {
    return sync_wait(send_text_message(*state, std::move(text)));
  }

  void store(const std::string& role, const std::string& content) {
    auto stored = (*state->db.lock())->insert_message(role, content);
    ASSERT_TRUE(stored) << stored.error().display();
  }

  RawDb raw() { return RawDb(dir.path() / kDatabaseFileName); }

  // The messages of the n-th request the endpoint received.
  std::vector<ChatMessage> sent(std::size_t n = 0) const {
    auto requests = server.requests();
    if (requests.size() <= n) {
      ADD_FAILURE() << "only " << requests.size() << " requests";
      return {};
    }
    return messages_of(requests[n]);
  }

  static std::vector<ChatMessage> messages_of(const RecordedRequest& request) {
    std::vector<ChatMessage> out;
    const auto body = Json::parse(request.body);
    for (const auto& m : body.at("messages")) {
      out.push_back({m.at("role").get<std::string>(), m.at("content").get<std::string>()});
    }
    return out;
  }

  ScopedEnv no_proxy_override{"QUILLO_PROXY_URL", nullptr};
  ScopedEnv no_xai_key{"XAI_API_KEY", nullptr};
  test::TempDir dir;
  FakeServer server;
  MemoryVault* vault = nullptr;
  std::unique_ptr<AppState> state;
};

TEST_F(TextTurnTest, ReplyIsTrimmedStoredAndReturned) {
  server.reply(kPath, {200, reply_with("\n  こんにちは、なのだ。\u3000\n")});
  auto result = turn("hello");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(dump_compact(*result), R"({"assistant_text":"こんにちは、なのだ。"})");

  EXPECT_THAT(raw().messages(), ElementsAre(ChatMessage{"user", "hello"},
                                            ChatMessage{"assistant", "こんにちは、なのだ。"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = Json::parse(requests[0].body);
  EXPECT_EQ(body.at("model"), "proxy-chat");
  EXPECT_THAT(requests[0].body, EndsWith(R"(],"temperature":0.7})"));
  EXPECT_THAT(sent(), ElementsAre(ChatMessage{"system", system_prompt(config())},
                                  ChatMessage{"user", "hello"}));
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

TEST_F(TextTurnTest, StoredAccountIsSentWithBasicAuthentication) {
  server.reply(kPath, {200, reply_with("ok")});
  ASSERT_TRUE(set_credentials(*vault, {"acc-1", "pa ss:word"}));
  auto cfg = config();
  cfg.openai.api_key = "sk-ignored";
  set_config(cfg);
  ASSERT_TRUE(turn("hi"));
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Basic YWNjLTE6cGEgc3M6d29yZA==");
}

TEST_F(TextTurnTest, ResponseWithoutChoicesStoresAndReturnsEmptyText) {
  server.reply(kPath, {200, R"({"choices":[]})"});
  auto result = turn("hi");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(dump_compact(*result), R"({"assistant_text":""})");
  EXPECT_THAT(raw().messages(),
              ElementsAre(ChatMessage{"user", "hi"}, ChatMessage{"assistant", ""}));
}

TEST_F(TextTurnTest, WordWithSurroundingSpacesIsStoredAndSentUnchanged) {
  server.reply(kPath, {200, reply_with("ok")});
  ASSERT_TRUE(turn("  やあ \n"));
  EXPECT_EQ(raw().messages().at(0), (ChatMessage{"user", "  やあ \n"}));
  EXPECT_EQ(sent().back(), (ChatMessage{"user", "  やあ \n"}));
}

TEST_F(TextTurnTest, BlankMessageFailsAndStoresNothing) {
  server.reply(kPath, {200, reply_with("ok")});
  for (const std::string text : {"", "   ", "\n\n", "\u3000\u3000", " \t\u3000\r\n\u00A0"}) {
    auto result = turn(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "empty message");
  }
  EXPECT_THAT(raw().messages(), IsEmpty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TextTurnTest, HistoryHoldsTheNewestMessagesUpToTheLimit) {
  server.reply(kPath, {200, reply_with("ok")});
  for (int i = 0; i < 20; ++i) store(i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i));
  ASSERT_TRUE(turn("new"));

  std::vector<ChatMessage> expected{{"system", system_prompt(config())}};
  for (int i = 9; i < 20; ++i) {
    expected.push_back({i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i)});
  }
  expected.push_back({"user", "new"});
  EXPECT_EQ(sent(), expected);
}

TEST_F(TextTurnTest, LimitZeroSendsNoHistoryButStillStoresTheMessage) {
  server.reply(kPath, {200, reply_with("ok")});
  auto cfg = config();
  cfg.memory.max_recent_turns = 0;
  set_config(cfg);
  store("user", "earlier");
  raw().put_memory("user_profile", R"({"name":"たろう"})");

  ASSERT_TRUE(turn("now"));
  EXPECT_THAT(sent(), ElementsAre(ChatMessage{"system", system_prompt(cfg)},
                                  ChatMessage{"system",
                                              "Memory (structured JSON):\n{\"name\":\"たろう\"}"}));
  EXPECT_EQ(raw().messages().at(1), (ChatMessage{"user", "now"}));
}

TEST_F(TextTurnTest, MemoryNoteOnlyWhenEnabledAndStored) {
  server.reply(kPath, {200, reply_with("ok")});
  const std::string profile = "{\n  \"name\": \"たろう\",\n  \"likes\": [\"お茶\"]\n}\n";
  const struct {
    const char* name;
    bool enabled;
    bool stored;
    bool note;
  } cases[] = {
      {"enabled and stored", true, true, true},
      {"disabled but stored", false, true, false},
      {"enabled, nothing stored", true, false, false},
  };
  for (const auto& c : cases) {
    test::TempDir fresh;
    {
      auto db = Db::open(fresh.path());
      ASSERT_TRUE(db);
      auto cfg = base_config();
      cfg.memory.enabled = c.enabled;
      state = std::make_unique<AppState>(cfg, std::move(*db), std::make_unique<MemoryVault>());
    }
    if (c.stored) RawDb(fresh.path() / kDatabaseFileName).put_memory("user_profile", profile);
    RawDb(fresh.path() / kDatabaseFileName).put_memory("other_key", "not sent");
    server.clear_requests();
    ASSERT_TRUE(turn("hi")) << c.name;

    std::vector<ChatMessage> expected{{"system", system_prompt(config())}};
    if (c.note) expected.push_back({"system", "Memory (structured JSON):\n" + profile});
    expected.push_back({"user", "hi"});
    EXPECT_EQ(sent(), expected) << c.name;
    state.reset();
  }
}

TEST_F(TextTurnTest, UnreadableMemoryIsDroppedAndTheTurnGoesOn) {
  server.reply(kPath, {200, reply_with("ok")});
  raw().exec("DROP TABLE memory");
  auto result = turn("hi");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_THAT(sent(), ElementsAre(ChatMessage{"system", system_prompt(config())},
                                  ChatMessage{"user", "hi"}));
}

TEST_F(TextTurnTest, StoreFailureIsReportedAndNothingIsSent) {
  server.reply(kPath, {200, reply_with("ok")});
  raw().exec("DROP TABLE messages");
  auto result = turn("hi");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().display(), StartsWith("sqlite error: "));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TextTurnTest, FailedCallNamesProviderAndBaseUrlAndKeepsTheUserMessage) {
  server.reply(kPath, {401, R"({"error":"Unauthorized"})", "application/json"});
  auto failed = turn("first");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            R"(http status 401: {"error":"Unauthorized"} (provider=open_ai, )"
            "base_url=" +
                server.base_url() + "/)");
  EXPECT_THAT(raw().messages(), ElementsAre(ChatMessage{"user", "first"}));

  server.reply(kPath, {200, reply_with("ok")});
  server.clear_requests();
  ASSERT_TRUE(turn("second"));
  EXPECT_THAT(sent(), ElementsAre(ChatMessage{"system", system_prompt(config())},
                                  ChatMessage{"user", "first"}, ChatMessage{"user", "second"}));
}

TEST_F(TextTurnTest, ProviderNoteNamesGrokAndTheProxyOverride) {
  server.reply(kPath, {429, "Daily limit exceeded", "text/plain"});
  auto cfg = config();
  cfg.provider = Provider::Grok;
  cfg.grok.base_url = server.base_url() + "///";
  set_config(cfg);
  auto grok = turn("hi");
  ASSERT_FALSE(grok);
  EXPECT_EQ(grok.error().display(),
            "http status 429: Daily limit exceeded (provider=grok, base_url=" + server.base_url() +
                "///)");
  EXPECT_EQ(sent().front().content, system_prompt(cfg));
  EXPECT_EQ(Json::parse(server.requests().at(0).body).at("model"), "grok-chat");

  cfg.provider = Provider::OpenAi;
  set_config(cfg);
  const std::string unreachable = testing::unreachable_base_url() + "/";
  ScopedEnv proxy("QUILLO_PROXY_URL", unreachable.c_str());
  auto proxied = turn("hi");
  ASSERT_FALSE(proxied);
  EXPECT_THAT(proxied.error().display(), StartsWith("http error: "));
  const std::string note = " (provider=open_ai, base_url=" + unreachable + ")";
  ASSERT_GE(proxied.error().display().size(), note.size());
  EXPECT_EQ(proxied.error().display().substr(proxied.error().display().size() - note.size()), note);
}

TEST_F(TextTurnTest, CredentialStoreFailureIsReportedWithoutACall) {
  server.reply(kPath, {200, reply_with("ok")});
  vault->fail_with("no Secret Service is running");
  auto result = turn("hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            QuilloError::message("no Secret Service is running").display());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_THAT(raw().messages(), ElementsAre(ChatMessage{"user", "hi"}));
}

TEST_F(TextTurnTest, PoisonedLocksAreReported) {
  server.reply(kPath, {200, reply_with("ok")});
  EXPECT_THROW(
      {
        auto guard = state->db.lock();
        throw std::runtime_error("fault while holding the store");
      },
      std::runtime_error);
  auto db_broken = turn("hi");
  ASSERT_FALSE(db_broken);
  EXPECT_EQ(db_broken.error().display(), "db lock poisoned");
  EXPECT_EQ(server.request_count(), 0u);

  EXPECT_THROW(
      {
        auto guard = state->cfg.lock();
        throw std::runtime_error("fault while holding the configuration");
      },
      std::runtime_error);
  // The configuration is copied before the message is looked at.
  for (const std::string text : {"hi", "", "   "}) {
    auto result = turn(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "cfg lock poisoned");
  }
}

TEST_F(TextTurnTest, TwoTurnsInFlightTogetherBothAnswer) {
  // The first request to arrive is held until the second one arrives: that only happens when no
  // turn keeps a lock while it waits on the network.
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  bool first_saw_second = false;
  server.on(kPath, [&](const RecordedRequest& request) {
    {
      std::unique_lock lock(mutex);
      const int mine = ++arrived;
      arrived_cv.notify_all();
      if (mine == 1) {
        first_saw_second =
            arrived_cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
      }
    }
    return FakeReply{200, reply_with("re: " + messages_of(request).back().content)};
  });

  Result<Json> a, b;
  std::thread ta([&] { a = turn("A"); });
  std::thread tb([&] { b = turn("B"); });
  ta.join();
  tb.join();

  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE(first_saw_second);
  EXPECT_EQ(dump_compact(*a), R"({"assistant_text":"re: A"})");
  EXPECT_EQ(dump_compact(*b), R"({"assistant_text":"re: B"})");

  // The turn that read its history second sees the other turn's user message, still unanswered.
  // Which request reaches the server first is up to the scheduler, not the order of the reads.
  auto first = sent(0);
  auto later = sent(1);
  if (later.size() < first.size()) std::swap(first, later);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[1].role, "user");
  EXPECT_EQ(later[2].role, "user");
  EXPECT_NE(later[1].content, later[2].content);

  auto rows = raw().messages();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), ChatMessage{"assistant", "re: A"}), 1);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), ChatMessage{"assistant", "re: B"}), 1);
}

}  // namespace
}  // namespace pebblet
