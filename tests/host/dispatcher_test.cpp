/*
 * Exercises the Dispatcher, which looks a command up by name in a CommandSpec table, decodes its
 * named arguments from a JSON object and runs it against a CommandContext of app state,
 * directories and window. Sync commands answer before dispatch returns. Async ones run on the
 * ThreadPool and hand their answer to the post function, which FakeMainLoop queues until the
 * test's thread runs it. A small table of test commands covers argument decoding, threading and
 * faults, and the real command_table covers the window, input-region and configuration commands.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

// Counts body runs across the test commands that increment it. It is atomic because async bodies
// run on pool threads, and tests reset it to prove that a rejected call never reached a body.
std::atomic<int> body_runs{0};

Result<std::string> echo(std::string text) {
  ++body_runs;
  return text;
}

// An absent emotion and a null one both arrive as std::nullopt and come back as JSON null.
Result<Json> tune(bool loud, std::optional<std::string> emotion) {
  ++body_runs;
  return Json{{"loud", loud}, {"emotion", emotion ? Json(*emotion) : Json(nullptr)}};
}

Result<Null> fail_with_fixed_text() {
  return fail(QuilloError::plain("empty message"));
}

// Throws while the locked cfg guard is alive, so the dispatcher meets the fault with the lock
// still held.
Result<Null> throw_holding_cfg(AppState& state) {
  auto cfg = state.cfg.lock();
  if (!cfg) return Unexpected{cfg.error()};
  throw std::runtime_error("unexpected fault");
}

Result<bool> read_cfg(AppState& state) {
  auto cfg = state.cfg.lock();
  if (!cfg) return Unexpected{cfg.error()};
  return (*cfg)->gaze_follow_cursor;
}

// Waits until four calls are inside at once: proves that asynchronous calls overlap.
std::mutex meet_mutex;
std::condition_variable meet_cv;
int meet_inside = 0;
// Each call waits for the others, so with four calls and a pool of four workers all four must be
// running at once; the ten-second limit turns a failed overlap into an error instead of a hang.
Result<std::string> meet(std::string tag) {
  std::unique_lock lock(meet_mutex);
  ++meet_inside;
  meet_cv.notify_all();
  if (!meet_cv.wait_for(lock, std::chrono::seconds(10), [] { return meet_inside >= 4; })) {
    return fail(QuilloError::plain("calls did not overlap"));
  }
  return tag;
}

// Each entry binds a function and the JSON keys of its parameters in parameter order, plus whether
// it runs on the caller's thread or on a worker.
constexpr CommandSpec kTestTable[] = {
    command<&echo, "text">("echo", Runs::Sync),
    command<&tune, "loud", "emotion">("tune", Runs::Sync),
    command<&fail_with_fixed_text>("fail_with_fixed_text", Runs::Sync),
    command<&throw_holding_cfg>("throw_holding_cfg", Runs::Async),
    command<&read_cfg>("read_cfg", Runs::Sync),
    command<&meet, "tag">("meet", Runs::Async),
};

// Stands in for the GTK main loop: posted tasks queue up and run on the test's thread.
class FakeMainLoop {
 public:
  // The returned poster captures this, so the loop must outlive any dispatcher built with it;
  // workers may call it, hence the lock.
  Dispatcher::Post poster() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      ready_.notify_one();
    };
  }
  // Runs posted tasks until `count` of them have run.
  void run(int count) {
    for (int done = 0; done < count; ++done) {
      std::unique_lock lock(mutex_);
      // Fails the test instead of hanging when no task arrives within ten seconds.
      ASSERT_TRUE(ready_.wait_for(lock, std::chrono::seconds(10), [&] { return !tasks_.empty(); }));
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Unlocking before running lets the task post further tasks without deadlocking on mutex_.
      lock.unlock();
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

// Records the last value each setter received; once gone is set, every setter refuses with the
// same text and changes nothing.
class WindowFake : public WindowControl {
 public:
  Expected<void, std::string> set_always_on_top(bool on) override {
    if (gone) return Unexpected{std::string("the window is closed")};
    above = on;
    return {};
  }
  Expected<void, std::string> set_always_on_bottom(bool on) override {
    if (gone) return Unexpected{std::string("the window is closed")};
    below = on;
    return {};
  }
  Expected<void, std::string> set_input_region(
      const std::optional<std::vector<WindowRect>>& rects) override {
    if (gone) return Unexpected{std::string("the window is closed")};
    region = rects;
    ++region_calls;
    return {};
  }
  bool above = false;
  bool below = false;
  bool gone = false;
  // The last region set; starts as the whole window.
  std::optional<std::vector<WindowRect>> region;
  // Counts only region calls that reached the window, so tests can prove that a refused region was
  // never passed on.
  int region_calls = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : state(default_config(), Db{}, std::make_unique<MemoryVault>()),
        dirs{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache", tmp.path() / "run"} {
  }

  // Dispatches on the test's thread, which plays the main thread.
  CommandOutcome call(const Dispatcher& d, std::string_view name, const Json& args) {
    std::optional<CommandOutcome> answer;
    int answers = 0;
    d.dispatch(name, args, [&](CommandOutcome o) {
      ++answers;
      answer = std::move(o);
    });
    // A sync command has already answered inside dispatch; otherwise the answer is the one task
    // posted to the loop, so exactly one task is run.
    if (!answer) loop.run(1);
    // Catches a command that answers twice or not at all.
    EXPECT_EQ(answers, 1);
    return std::move(*answer);
  }

  Dispatcher test_dispatcher() {
    return Dispatcher(CommandContext{&state, &dirs, &window}, kTestTable, workers, loop.poster());
  }
  Dispatcher real_dispatcher(WindowControl* w) {
    return Dispatcher(CommandContext{&state, &dirs, w}, command_table(), workers, loop.poster());
  }

  test::TempDir tmp;
  AppState state;
  AppDirs dirs;
  WindowFake window;
  FakeMainLoop loop;
  // The four workers match the four calls that meet waits for.
  ThreadPool workers{4};
};

TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndKeyAndSkipTheBody) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  // Key names are case-sensitive, so Text does not supply text. Command names are case-sensitive
  // too, so ECHO is unknown. An array of arguments is refused before any key is read.
  const Case cases[] = {
      {"echo", Json::object(),
       "invalid args `text` for command `echo`: command echo missing required key text"},
      {"echo", Json{{"text", nullptr}},
       "invalid args `text` for command `echo`: invalid type: null, expected a string"},
      {"echo", Json{{"Text", "hi"}},
       "invalid args `text` for command `echo`: command echo missing required key text"},
      {"tune", Json{{"loud", "yes"}},
       "invalid args `loud` for command `tune`: invalid type: string, expected a boolean"},
      // Keys are checked in declaration order: the first bad one is reported.
      {"tune", Json{{"emotion", 3}},
       "invalid args `loud` for command `tune`: command tune missing required key loud"},
      {"tune", Json{{"loud", true}, {"emotion", 3}},
       "invalid args `emotion` for command `tune`: invalid type: integer, expected a string"},
      {"echo", Json::array({"hi"}),
       "invalid args for command `echo`: the arguments must be a JSON object"},
      {"nope", Json::object(), "command nope not found"},
      {"ECHO", Json{{"text", "hi"}}, "command ECHO not found"},
  };
  auto d = test_dispatcher();
  for (const auto& c : cases) {
    body_runs = 0;
    auto outcome = call(d, c.name, c.args);
    ASSERT_FALSE(outcome) << c.name << ' ' << c.args;
    EXPECT_EQ(outcome.error(), c.error);
    // Every rejection happens while decoding, before the body runs.
    EXPECT_EQ(body_runs, 0) << c.error;
  }
}

TEST_F(DispatcherTest, UnknownKeysAreIgnoredAndOptionalsMayBeAbsentOrNull) {
  auto d = test_dispatcher();
  auto echoed = call(d, "echo", Json{{"text", "やあ"}, {"extra", 1}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "やあ");
  // A missing optional key and an explicit null decode alike.
  for (const Json& args : {Json{{"loud", true}}, Json{{"loud", true}, {"emotion", nullptr}}}) {
    auto tuned = call(d, "tune", args);
    ASSERT_TRUE(tuned) << tuned.error();
    EXPECT_EQ(*tuned, (Json{{"loud", true}, {"emotion", nullptr}}));
  }
  EXPECT_TRUE(call(d, "echo", Json{{"text", ""}}));
  // No arguments at all counts as an empty object.
  EXPECT_EQ(call(d, "fail_with_fixed_text", nullptr).error(), "empty message");
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeDispatchReturns) {
  auto d = test_dispatcher();
  bool answered = false;
  // The loop is never run here, so the flag can only be set by an answer given inside dispatch.
  d.dispatch("echo", Json{{"text", "x"}}, [&](CommandOutcome) { answered = true; });
  EXPECT_TRUE(answered);
}

TEST_F(DispatcherTest, AsyncCommandsAnswerThroughTheMainLoopAndOverlap) {
  auto d = test_dispatcher();
  const auto main_thread = std::this_thread::get_id();
  std::vector<std::string> answers;
  for (const char* tag : {"a", "b", "c", "d"}) {
    d.dispatch("meet", Json{{"tag", tag}}, [&](CommandOutcome o) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      ASSERT_TRUE(o) << o.error();
      answers.push_back(o->get<std::string>());
    });
  }
  // Async answers wait in the loop's queue, so none can have arrived before the loop runs.
  EXPECT_TRUE(answers.empty());
  loop.run(4);
  // The workers finish in any order, so the answers are sorted before comparing.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(DispatcherTest, AFaultInsideACommandAnswersAndBreaksTheLockItHeld) {
  auto d = test_dispatcher();
  auto outcome = call(d, "throw_holding_cfg", Json::object());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "command throw_holding_cfg failed: unexpected fault");
  // The cfg lock stays poisoned for later commands, in the test table and the real one alike.
  EXPECT_EQ(call(d, "read_cfg", Json::object()).error(), "cfg lock poisoned");
  EXPECT_EQ(call(real_dispatcher(&window), "get_config", Json::object()).error(),
            "cfg lock poisoned");
  // Other locks are untouched.
  EXPECT_TRUE(state.db.lock());
  EXPECT_TRUE(state.tts.lock());
}

TEST_F(DispatcherTest, WindowCommandsReachTheWindowOrSayWhyNot) {
  auto d = real_dispatcher(&window);
  ASSERT_TRUE(call(d, "set_always_on_top", Json{{"on", true}}));
  EXPECT_TRUE(window.above);
  ASSERT_TRUE(call(d, "set_always_on_bottom", Json{{"on", true}}));
  EXPECT_TRUE(window.below);
  window.gone = true;
  EXPECT_EQ(call(d, "set_always_on_top", Json{{"on", false}}).error(), "the window is closed");

  auto windowless = real_dispatcher(nullptr);
  auto outcome = call(windowless, "set_always_on_top", Json{{"on", true}});
  ASSERT_FALSE(outcome);
  // A dispatcher built without a window still knows the command but refuses it with a message
  // about the window.
  EXPECT_NE(outcome.error().text.find("needs the app window"), std::string::npos);
}

// Positions round down and far edges round up. For example, x 10.5 becomes 10 while the right edge
// 10.5 + 30.5 = 41 stays, giving width 31. Likewise y 20.25 becomes 20 and the bottom 20.75 rounds
// to 21, giving height 1.
TEST_F(DispatcherTest, InputRegionReachesTheWindowInWholePixels) {
  using Rects = std::vector<WindowRect>;
  struct Case {
    const char* what;
    Json args;
    std::optional<Rects> region;
  };
  const Case cases[] = {
      {"whole pixels as given",
       Json{{"rects", {{{"x", 0}, {"y", 468}, {"width", 380}, {"height", 52}}}}},
       Rects{{0, 468, 380, 52}}},
      // A press on a pixel the page half covers must still reach it.
      {"fractions widen outwards",
       Json{{"rects", {{{"x", 10.5}, {"y", 20.25}, {"width", 30.5}, {"height", 0.5}}}}},
       Rects{{10, 20, 31, 1}}},
      {"empty rectangles are dropped",
       Json{{"rects",
             {{{"x", 5}, {"y", 5}, {"width", 0}, {"height", 9}},
              {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}}},
       Rects{{1, 2, 3, 4}}},
      {"null is the whole window", Json{{"rects", nullptr}}, std::nullopt},
      {"no rects is the whole window", Json::object(), std::nullopt},
  };
  auto d = real_dispatcher(&window);
  for (const auto& c : cases) {
    // Set to a region no case expects, so each case shows that the command itself set the region.
    window.region = Rects{{-1, -1, -1, -1}};
    auto outcome = call(d, "set_input_region", c.args);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
    EXPECT_EQ(window.region, c.region) << c.what;
  }
}

TEST_F(DispatcherTest, BadInputRegionIsRefusedAndLeavesTheWindowAsItWas) {
  // Sixty-five rectangles, one more than the limit of 64.
  const Json too_many = [] {
    Json list = Json::array();
    for (int i = 0; i < 65; ++i) list.push_back({{"x", i}, {"y", 0}, {"width", 1}, {"height", 1}});
    return list;
  }();
  struct Case {
    Json rects;
    const char* says;
  };
  const Case cases[] = {
      {"all", "expected a list of rectangles"},
      {Json::array({5}), "rectangle 0 must be {x, y, width, height}"},
      {Json::array({{{"x", 0}, {"y", 0}, {"width", 10}}}), "rectangle 0 height is missing"},
      {Json::array({{{"x", "0"}, {"y", 0}, {"width", 10}, {"height", 10}}}),
       "rectangle 0 x must be a number"},
      {Json::array({{{"x", 0}, {"y", 0}, {"width", -10}, {"height", 10}}}), "negative size"},
      {Json::array({{{"x", 1e300}, {"y", 0}, {"width", 10}, {"height", 10}}}), "out of range"},
      {too_many, "at most 64 rectangles, got 65"},
      // A window that takes no press could never be reached again.
      {Json::array(), "must keep some part of the window"},
      {Json::array({{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}}),
       "must keep some part of the window"},
  };
  auto d = real_dispatcher(&window);
  for (const auto& c : cases) {
    auto outcome = call(d, "set_input_region", Json{{"rects", c.rects}});
    ASSERT_FALSE(outcome) << c.rects;
    EXPECT_NE(outcome.error().text.find(c.says), std::string::npos) << outcome.error().text;
    EXPECT_NE(outcome.error().text.find("set_input_region"), std::string::npos);
  }
  // Every refusal came before the window was touched.
  EXPECT_EQ(window.region_calls, 0);
  window.gone = true;
  // Null rects pass validation, so the closed window's own error comes back unchanged.
  EXPECT_EQ(call(d, "set_input_region", Json{{"rects", nullptr}}).error(), "the window is closed");
}

TEST_F(DispatcherTest, BadSaveConfigWritesNothingAndKeepsTheConfigInForce) {
  auto d = real_dispatcher(&window);
  const auto before = **state.cfg.lock();
  // A missing cfg, a string and an empty object all fail to decode as a configuration.
  for (const Json& args : {Json::object(), Json{{"cfg", "text"}}, Json{{"cfg", Json::object()}}}) {
    auto outcome = call(d, "save_config", args);
    ASSERT_FALSE(outcome) << args;
    EXPECT_NE(outcome.error().text.find("`cfg` for command `save_config`"), std::string::npos)
        << outcome.error();
  }
  // A failed decode writes no file and leaves the config in force equal to what it was.
  EXPECT_FALSE(std::filesystem::exists(dirs.config / "config.json"));
  EXPECT_EQ(**state.cfg.lock(), before);
}

TEST_F(DispatcherTest, SaveConfigStoresAndAdoptsExactlyWhatItIsGiven) {
  auto d = real_dispatcher(&window);
  auto cfg = config_to_json(default_config());
  cfg["status"] = "idle";
  cfg["gaze_follow_cursor"] = true;
  cfg["proactive"]["interval_minutes"] = 1;  // not repaired by saving
  ASSERT_TRUE(call(d, "save_config", Json{{"cfg", cfg}}));

  // The unknown argument key is ignored, and the config in force must match the saved JSON
  // exactly, including the one-minute interval left as given.
  auto now = call(d, "get_config", Json{{"ignored", true}});
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, cfg);
  auto file = parse_json_strict(test::read_file(dirs.config / "config.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, cfg);
}

TEST_F(DispatcherTest, SaveConfigFailureLeavesTheConfigInForce) {
  auto d = real_dispatcher(&window);
  // A file where the configuration folder should be: the folder cannot be made.
  test::write_file(tmp.path() / "config", "not a folder");
  // With a regular file at the config path, the folder cannot be created and the save fails with
  // an io error.
  auto cfg = config_to_json(default_config());
  cfg["status"] = "gaming";
  auto outcome = call(d, "save_config", Json{{"cfg", cfg}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text.rfind("io error: ", 0), 0u) << outcome.error();
  // The default status, Working, is still in force, so the gaming status that failed to save was
  // never adopted.
  EXPECT_EQ((*state.cfg.lock())->status, UserStatus::Working);
}

}  // namespace
}  // namespace pebblet
