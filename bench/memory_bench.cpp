// What the long-term memory costs a text turn on the host, and what one profile rewrite sends.
// Turns run in this process against a loopback stand-in model that answers at once, so the
// figures are the host's own time: the command (store, request, reply) with the profile sent but
// never rewritten (the anchor: the turn as it is without the writer), rewritten at the real pace,
// rewritten after every turn (the worst case; the rewrites run on a worker pool of their own, as
// in the app, and share the machine with the turns), and with memory off. The rewrite's request of
// a profile at its bound is written to the file named by the first argument, for bench/memory.mjs
// to count its tokens. Prints a table; asserts nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/chat_commands.hpp"
#include "app/memory_commands.hpp"
#include "chat/profile.hpp"
#include "core/thread_pool.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"

namespace {

using namespace pebblet;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 200;

std::string reply_with(const std::string& content) {
  Json body = Json::object();
  body["choices"] = Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}});
  return dump_compact(body);
}

// A profile at its bound: Japanese lines as the model writes them, cut to exactly the limit.
std::string full_profile() {
  const char* facts[] = {"名前はたろう、「たろちゃん」と呼ばれたい",
                         "猫のミケと暮らしている",
                         "朝はコーヒー、夜は紅茶",
                         "週末はゲーム（ゼルダの伝説）をしている",
                         "仕事はウェブ開発、最近は締め切り前で忙しい",
                         "辛い食べ物が苦手",
                         "来月、京都へ旅行する予定",
                         "ピアノを練習中"};
  std::string profile;
  for (int i = 0; profile.size() < 4 * kProfileLimit; ++i) {
    profile += "- ";
    profile += facts[i % 8];
    profile += "\n";
  }
  return bound_profile(profile);
}

struct Figures {
  double p50_us;
  double p99_us;
};

Figures summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

struct Setup {
  const char* name;
  bool enabled;
  ProfilePace::Rule pace;
};

class Bench {
 public:
  Bench() {
    server.on("/v1/chat/completions", [this](const testing::RecordedRequest& request) {
      if (request.body.find("You keep the memory") != std::string::npos) {
        std::lock_guard lock(captured_mutex);
        if (capture && captured.empty()) captured = request.body;
        return testing::FakeReply{200, reply_with(profile)};
      }
      return testing::FakeReply{200, reply_with("うん、いいと思うのだ。")};
    });
  }

  Figures run(const Setup& setup) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("pebblet-memory-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    QuilloConfig cfg;
    cfg.provider = Provider::Grok;
    cfg.grok.base_url = server.base_url();
    cfg.grok.api_key = "bench";
    cfg.grok.chat_model = "bench-model";
    cfg.memory.enabled = setup.enabled;
    auto db = Db::open(dir);
    if (!db) throw std::runtime_error(db.error().display());
    ThreadPool workers(2);
    std::vector<double> samples;
    {
      AppState state(cfg, std::move(*db), std::make_unique<MemoryVault>());
      MemoryKeeper::Settings settings;
      settings.pace = setup.pace;
      state.memory.configure(settings);
      state.memory.set_runner([&](std::function<void()> work) { workers.submit(std::move(work)); });
      (void)(*state.db.lock())->set_memory(kProfileKey, profile);
      for (int i = 0; i < kTurns; ++i) {
        const auto start = Clock::now();
        auto answer = sync_wait(send_text_message(state, "今日はいい天気だね。散歩に行こうかな"));
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!answer) throw std::runtime_error(answer.error().display());
      }
      state.memory.wait_idle();
      state.http.shutdown();
    }
    std::filesystem::remove_all(dir);
    return summarise(std::move(samples));
  }

  // The keeper's own step on the turn's path, called directly with no rewrite due.
  double turn_ended_ns() {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("pebblet-memory-bench-direct-" + std::to_string(::getpid()));
    QuilloConfig cfg;
    auto db = Db::open(dir);
    if (!db) throw std::runtime_error(db.error().display());
    AppState state(cfg, std::move(*db), std::make_unique<MemoryVault>());
    MemoryKeeper::Settings settings;
    settings.pace = {1000000000u, std::chrono::hours(1)};
    state.memory.configure(settings);
    constexpr int kCalls = 100000;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) state.memory.turn_ended(state);
    const double ns =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
    std::filesystem::remove_all(dir);
    return ns;
  }

  std::string profile = full_profile();
  // The first rewrite request while `capture` is set: that of the real pace, after 4 turns.
  std::atomic<bool> capture = false;
  std::mutex captured_mutex;
  std::string captured;
  testing::FakeServer server;
};

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  const Setup setups[] = {
      {"profile sent, never rewritten (anchor: the turn without the writer)",
       true,
       {1000000000u, std::chrono::hours(1)}},
      {"profile sent, rewritten at the real pace (4 turns, 5 min)", true, {}},
      {"profile sent, a rewrite after every turn", true, {1, std::chrono::seconds(0)}},
      {"memory off: no profile sent, none written", false, {}},
  };
  constexpr int kSetups = 4;
  // Rotated so that a noisy moment does not land on one setup only; the median round counts.
  constexpr int kRounds = 5;
  std::vector<std::vector<Figures>> rounds(kSetups);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kSetups; ++i) {
      bench.capture = i == 1;
      rounds[i].push_back(bench.run(setups[i]));
    }
  }
  std::vector<Figures> figures;
  for (auto& r : rounds) {
    std::sort(r.begin(), r.end(), [](auto& a, auto& b) { return a.p50_us < b.p50_us; });
    figures.push_back(r[r.size() / 2]);
  }
  std::printf(
      "\n| text turn on the host, %d turns, profile at its bound | p50 | p99 | p50 vs anchor |\n",
      kTurns);
  std::printf("|---|---|---|---|\n");
  for (int i = 0; i < kSetups; ++i) {
    std::printf("| %s | %.0f µs | %.0f µs | %.2f× |\n", setups[i].name, figures[i].p50_us,
                figures[i].p99_us, figures[i].p50_us / figures[0].p50_us);
  }
  std::printf(
      "| the keeper's step on the turn's path, called directly, nothing due | %.0f ns | | |\n",
      bench.turn_ended_ns());
  const std::size_t note = std::string("Memory (structured JSON):\n").size() + bench.profile.size();
  std::printf("| bytes the profile note adds to every turn's request | %zu | | |\n", note);
  if (argc > 1) {
    std::ofstream out(argv[1], std::ios::binary);
    out << bench.captured;
  }
  return bench.captured.empty() ? 1 : 0;
}
