// Kills the real `pebblet call -` with SIGKILL at random moments while it saves a stream of
// configurations, many times over. After every kill config.json must be exactly one of the records
// that were sent (never a mix or a cut-off file), a temporary left by the killed writer must be
// private to the user, and the next start must remove it, read the same record and find the
// conversation store sound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;

// Distinct records, each already in its repaired form (so a start's write-back keeps it as it is),
// some of them large so that a kill often lands in the middle of writing one.
std::vector<QuilloConfig> make_records() {
  const UserStatus statuses[] = {UserStatus::Working, UserStatus::Work, UserStatus::Gaming,
                                 UserStatus::WatchingVideo, UserStatus::Idle};
  const std::size_t sizes[] = {0, 2'000, 200'000, 1'000'000};
  std::vector<QuilloConfig> records;
  for (int i = 0; i < 12; ++i) {
    QuilloConfig cfg = default_config();
    cfg.openai.api_key = "sk-kill-" + std::to_string(i);
    cfg.status = statuses[i % 5];
    cfg.gaze_follow_cursor = i % 2 == 1;
    cfg.persona.preset = PersonaPreset::Custom;
    cfg.persona.custom_text = std::string(sizes[i % 4], static_cast<char>('a' + i)) + "なのだ";
    records.push_back(cfg);
  }
  return records;
}

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".config.json.tmp-")) names.push_back(name);
  }
  return names;
}

// Runs its action when it goes out of scope.
struct StopFeeding {
  std::function<void()> action;
  ~StopFeeding() { action(); }
};

class ConfigKill : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a killed child must fail with EPIPE, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (name == "HOME" || name.starts_with("XDG_") || name == "DBUS_SESSION_BUS_ADDRESS") {
        continue;
      }
      env_.push_back(text);
    }
    // Never the user's own files or keyring.
    env_.push_back("HOME=" + (tmp_.path() / "home").string());
    env_.push_back("XDG_CONFIG_HOME=" + (tmp_.path() / "config").string());
    env_.push_back("XDG_DATA_HOME=" + (tmp_.path() / "data").string());
    env_.push_back("XDG_CACHE_HOME=" + (tmp_.path() / "cache").string());
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_.path() / "no-bus").string());
  }

  fs::path config_dir() const { return tmp_.path() / "config" / "dev.pebblet.Pebblet"; }
  fs::path data_dir() const { return tmp_.path() / "data" / "dev.pebblet.Pebblet"; }
  fs::path stderr_file() const { return tmp_.path() / "stderr.txt"; }

  test::TempDir tmp_;
  std::vector<std::string> env_;
};

TEST_F(ConfigKill, EveryKillLeavesOneWholeRecordAndTheNextStartCleansUp) {
  const std::vector<QuilloConfig> records = make_records();
  std::map<std::string, const QuilloConfig*> by_text;  // file text -> record
  std::vector<std::string> lines;
  for (const auto& cfg : records) {
    QuilloConfig repaired = cfg;
    repair_config(repaired);
    ASSERT_EQ(repaired, cfg) << "a record that the start-up repair would change";
    by_text[*format_config(cfg)] = &cfg;
    lines.push_back(
        dump_compact(Json{{"cmd", "save_config"}, {"args", {{"cfg", config_to_json(cfg)}}}}) +
        "\n");
  }
  const QuilloConfig defaults = default_config();
  by_text[*format_config(defaults)] = &defaults;

  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << '\n';
  std::mt19937 rng(seed);

  // The first start writes the defaults, so there is a record from the beginning.
  {
    Child first({"call", "get_config"}, env_, stderr_file());
    ASSERT_EQ(first.wait(), 0) << test::read_file(stderr_file());
  }

  constexpr int kKills = 120;
  int kills_done = 0;
  int kills_leaving_a_temporary = 0;
  for (int kill = 0; kill < kKills; ++kill, ++kills_done) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    {
      Child child({"call", "-"}, env_, stderr_file());
      std::atomic<bool> feeding{true};
      std::thread feeder([&, first = rng()] {
        for (std::size_t i = first; feeding; ++i) {
          if (!child.write_all(lines[i % lines.size()])) break;
        }
      });
      // Also on a failed assertion: the kill breaks the pipe, which ends the feeder.
      const StopFeeding stop{[&] {
        child.kill();
        feeding = false;
        feeder.join();
      }};
      if (rng() % 4 == 0) {
        // Early: during the start, which writes the file back and opens the store.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30'000));
      } else {
        // In the stream: after some saves were answered, at a random point of a later one.
        const unsigned answers = 1 + rng() % 6;
        for (unsigned i = 0; i < answers; ++i) {
          auto answer = child.read_line(20s);
          ASSERT_TRUE(answer) << "no answer; stderr: " << test::read_file(stderr_file());
          ASSERT_EQ(*answer, R"({"ok":null})");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3'000));
      }
    }

    const std::string text = test::read_file(config_dir() / "config.json");
    auto parsed = parse_config(text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    auto written = by_text.find(text);
    ASSERT_NE(written, by_text.end()) << "config.json is no record that was sent";
    EXPECT_EQ(*parsed, *written->second);

    const auto left = temporaries_in(config_dir());
    if (!left.empty()) ++kills_leaving_a_temporary;
    for (const auto& name : left) {
      struct stat st {};
      ASSERT_EQ(::stat((config_dir() / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name << " holds API keys";
    }

    // The next start: removes the leftovers, reads the same record, finds the store sound.
    Child next({"call", "get_config"}, env_, stderr_file());
    auto answer = next.read_line(20s);
    ASSERT_EQ(next.wait(), 0) << test::read_file(stderr_file());
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(*answer), config_to_json(*written->second));
    EXPECT_EQ(test::read_file(stderr_file()), "") << "the start reported a problem";
    EXPECT_EQ(temporaries_in(config_dir()), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;
  }
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
        << entry.path() << ": a kill damaged the store";
  }
  std::cout << kills_leaving_a_temporary << " of " << kills_done
            << " kills left a temporary behind (removed by the next start)\n";
}

}  // namespace
}  // namespace pebblet
