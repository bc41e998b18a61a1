// Failed sign-ins held back per key, with a clock the test moves.

#include "proxy/login_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pebblet::proxy {
namespace {

using std::chrono::seconds;
using Clock = LoginGuard::Clock;

LoginGuardRules rules() {
  LoginGuardRules r;
  r.free_failures = 3;
  r.first_wait = seconds(2);
  r.longest_wait = seconds(60);
  r.forget_after = seconds(3600);
  return r;
}

TEST(LoginGuard, WaitsGrowAfterTheFreeFailuresUpToTheLongest) {
  LoginGuard guard(rules());
  const Clock::time_point t0{};
  // The wait after each failure, all at the same moment.
  const int expected[] = {0, 0, 0, 2, 4, 8, 16, 32, 60, 60};
  for (int i = 0; i < 10; ++i) {
    guard.failed("alice", t0);
    EXPECT_EQ(guard.wait("alice", t0), seconds(expected[i])) << "after failure " << i + 1;
  }
  // Other keys are not held back; the wait runs out with time.
  EXPECT_EQ(guard.wait("bob", t0), seconds(0));
  EXPECT_EQ(guard.wait("alice", t0 + seconds(59) + std::chrono::milliseconds(500)), seconds(1));
  EXPECT_EQ(guard.wait("alice", t0 + seconds(60)), seconds(0));
}

TEST(LoginGuard, SuccessAndTimeForgetFailures) {
  LoginGuard guard(rules());
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) guard.failed("alice", t0);
  ASSERT_GT(guard.wait("alice", t0), seconds(0));
  guard.succeeded("alice");
  EXPECT_EQ(guard.wait("alice", t0), seconds(0));
  guard.failed("alice", t0);
  EXPECT_EQ(guard.wait("alice", t0), seconds(0)) << "counting starts again";

  // Failures older than forget_after count no longer.
  for (int i = 0; i < 3; ++i) guard.failed("carol", t0);
  guard.failed("carol", t0 + seconds(3601));
  EXPECT_EQ(guard.wait("carol", t0 + seconds(3601)), seconds(0));
}

TEST(LoginGuard, StaysBoundedAndKeepsHoldingBackUnderManyKeys) {
  auto r = rules();
  r.max_keys = 100;
  LoginGuard guard(r);
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) guard.failed("target", t0 + seconds(1000));
  // Many other keys, each failing once, and older than the target's failures.
  for (int i = 0; i < 1000; ++i) guard.failed("k" + std::to_string(i), t0 + seconds(i % 500));
  // The oldest keys made room; the newest failures (the target's among them) still count.
  EXPECT_GT(guard.wait("target", t0 + seconds(1000)), seconds(0));
}

}  // namespace
}  // namespace pebblet::proxy
