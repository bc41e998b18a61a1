#pragma once

// The companion's long-term memory of the user: a short profile in Japanese that the model itself
// rewrites from time to time out of the current profile and the recent talk, and that every text
// turn sends along (see run_text_turn). This module holds what the rewrite asks, how its answer is
// cleaned and bounded, and when a rewrite is due; storing it is the caller's business.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/openai_compat.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "net/http.hpp"
#include "platform/vault.hpp"

namespace pebblet {

// The memory key the profile is stored under.
inline constexpr const char* kProfileKey = "user_profile";
// The profile's size bound, in Unicode scalar values: it goes into every turn's context.
inline constexpr std::size_t kProfileLimit = 600;

// Messages as stored: (role, content).
using StoredMessages = std::vector<std::pair<std::string, std::string>>;

// The request that asks the model for the rewritten profile: the rules in a system message, then
// one user message that quotes the current profile and the recent exchange (so the model reads the
// talk as material, not as a conversation to continue).
ChatCompletionsRequest profile_update_request(std::string model, std::string_view current,
                                              const StoredMessages& recent);

// `profile` without every line that holds a secret: a line that names one (password, PIN, card
// number, API key, ... in Japanese, English and a few other languages) or holds something shaped
// like one (a long run of digits such as a card number, a key-like token, a private key block).
// Lines are read with the usual disguises undone (other scripts' look-alikes and numerals,
// spaced-out letters, invisible characters; see README "What the companion remembers"), and two
// neighbouring lines that together hold a long number both go. Whole lines go, so that what
// surrounds a value ("カード番号は") cannot be left pointing at it.
std::string remove_secrets(std::string_view profile);

// `profile` trimmed and, when longer than `limit` scalars, cut to the last whole line that fits,
// or, when even the first line is longer, to exactly `limit` scalars (never inside a character).
std::string bound_profile(std::string_view profile, std::size_t limit = kProfileLimit);

// The profile to store from the model's answer: secrets removed, bounded. None when nothing is
// left or the model said there is nothing to remember; the current profile then stays.
std::optional<std::string> profile_from_answer(std::string_view answer);

// Asks the configured model (the text turn's provider, endpoint and credentials) for the
// rewritten profile: the profile to store, or none when the answer leaves nothing to change (see
// profile_from_answer). Fails with the call's error. `http` and `vault` must outlive the task.
Task<Result<std::optional<std::string>>> rewrite_profile(QuilloConfig config,
                                                         const HttpClient& http, Vault& vault,
                                                         std::string current,
                                                         StoredMessages recent);

// When a rewrite is due: once `turns` finished turns are counted, and never sooner than
// `min_interval` after the previous attempt, successful or not. Not thread-safe.
class ProfilePace {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rule {
    unsigned turns = 4;
    std::chrono::seconds min_interval{std::chrono::minutes(5)};
  };

  ProfilePace() = default;
  explicit ProfilePace(Rule rule) : rule_(rule) {}

  // Counts a finished turn.
  void count_turn() { ++turns_; }
  // True when a rewrite should start now.
  bool due(Clock::time_point now) const;
  // A rewrite starts now, covering the turns counted so far. The caller then reports how it went
  // with succeeded() or failed().
  void started(Clock::time_point now);
  // The rewrite stored its profile (or found nothing to change): the turns it covered no longer
  // count (turns that ended while it ran still do).
  void succeeded();
  // The rewrite failed or was dropped: its turns stay counted, so it is tried again at the first
  // turn after the interval.
  void failed();
  // Forgets the counted turns (the memory was wiped); the interval still holds.
  void reset();

  unsigned turns_counted() const { return turns_; }

 private:
  Rule rule_;
  unsigned turns_ = 0;
  unsigned covered_ = 0;  // the turns counted when the running rewrite started
  std::optional<Clock::time_point> last_attempt_;
};

}  // namespace pebblet
