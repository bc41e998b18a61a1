#include "app/host.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "store/db.hpp"
#include "stuck_server.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;
using testing::StuckServer;

// Starts the host as `pebblet call` does: no window, answers taken on whichever thread has them.
std::unique_ptr<Host> start_host(const AppDirs& dirs) {
  auto host = Host::start(
      dirs, nullptr, [](std::function<void()> task) { task(); }, std::make_unique<MemoryVault>());
  EXPECT_TRUE(host) << host.error().display();
  return host ? std::move(*host) : nullptr;
}

// Dispatches one command; the future holds its answer.
std::future<CommandOutcome> ask(const Host& host, std::string_view name, Json args) {
  auto answer = std::make_shared<std::promise<CommandOutcome>>();
  auto done = answer->get_future();
  host.dispatch(name, args, [answer](CommandOutcome outcome) { answer->set_value(outcome); });
  return done;
}

// Waits for `condition` for up to `limit`, checking every few milliseconds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy.reply("/v1/chat/completions",
                {200, R"({"choices":[{"message":{"role":"assistant","content":"元気なのだ"}}]})"});
    engine.reply("/audio_query", {200, R"({"speedScale":1.0})"});
    engine.reply("/synthesis", {200, "RIFF-wav-bytes", "audio/wav"});
  }

  // The configuration in force with the chat proxy at `proxy_url` and the VOICEVOX engine above.
  Json config_with_proxy(const std::string& proxy_url) {
    QuilloConfig cfg = default_config();
    cfg.openai.base_url = proxy_url;
    cfg.tts.engine = "voicevox";
    cfg.tts.base_url = engine.base_url();
    cfg.tts.voice = "3";
    return Json{{"cfg", config_to_json(cfg)}};
  }

  test::ScopedEnv no_proxy_override{"QUILLO_PROXY_URL", nullptr};
  test::TempDir tmp;
  AppDirs dirs{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache",
               tmp.path() / "run"};
  FakeServer proxy;
  FakeServer engine;
  StuckServer stuck;
};

TEST_F(HostTest, StuckCallsNeverDelayHealthyOnes) {
  auto host = start_host(dirs);
  ASSERT_TRUE(host);
  ASSERT_TRUE(ask(*host, "save_config", config_with_proxy(stuck.base_url())).get());

  // Ten turns wait on a server that accepted them and will never answer: more than the workers.
  std::vector<std::future<CommandOutcome>> stuck_turns;
  for (int i = 0; i < 10; ++i) {
    stuck_turns.push_back(
        ask(*host, "send_text_message", Json{{"text", "ねえ " + std::to_string(i)}}));
  }
  ASSERT_TRUE(eventually([&] { return stuck.connections() >= 10; }, 10s))
      << "only " << stuck.connections() << " of the turns reached the stuck server";

  // The configuration is a copy per command, so the stuck turns keep waiting where they went.
  ASSERT_TRUE(ask(*host, "save_config", config_with_proxy(proxy.base_url())).get());
  const auto started = std::chrono::steady_clock::now();
  auto turn = ask(*host, "send_text_message", Json{{"text", "元気?"}});
  auto speech =
      ask(*host, "generate_tts_audio", Json{{"text", "元気なのだ"}, {"emotion", "happy"}});

  // "At once" against the chat call's idle limit, which the stuck turns are far from reaching.
  ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(speech.wait_for(10s), std::future_status::ready);
  const auto waited = std::chrono::steady_clock::now() - started;
  const auto reply = turn.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json({{"assistant_text", "元気なのだ"}}));
  const auto audio = speech.get();
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->at("mime_type"), "audio/wav");
  EXPECT_LT(waited, 10s);

  for (auto& t : stuck_turns) EXPECT_EQ(t.wait_for(0s), std::future_status::timeout);

  // Closing the host ends the stuck calls with an error instead of leaving them behind.
  host.reset();
  for (auto& t : stuck_turns) {
    ASSERT_EQ(t.wait_for(0s), std::future_status::ready);
    const auto outcome = t.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text.rfind("http error: ", 0), 0u) << outcome.error();
  }
}

// The store opens on a worker while the host starts. A store that another program keeps busy
// (SQLite then waits up to its busy limit of seconds) holds up neither the start nor the commands
// that do not need it; a turn waits for the store and is answered once the store is free.
TEST_F(HostTest, ABusyStoreDelaysOnlyTheCommandsThatNeedIt) {
  ASSERT_TRUE(Db::open(dirs.data));  // a store from an earlier run
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dirs.data / kDatabaseFileName).c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto started = std::chrono::steady_clock::now();
  auto host = start_host(dirs);
  ASSERT_TRUE(host);
  ASSERT_TRUE(ask(*host, "save_config", config_with_proxy(proxy.base_url())).get());
  auto config = ask(*host, "get_config", Json::object());
  ASSERT_EQ(config.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(config.get());
  // "At once" against the store's busy wait of seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  auto turn = ask(*host, "send_text_message", Json{{"text", "元気?"}});
  EXPECT_EQ(turn.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
  const auto reply = turn.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json({{"assistant_text", "元気なのだ"}}));
}

}  // namespace
}  // namespace pebblet
