// The keyring tests' entry. `keyring_tests --probe OP` makes one vault call and prints its outcome:
// the no-Secret-Service cases need a process of their own, because GLib connects each process to
// its session bus once and keeps that connection.

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include "keyring_support.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) return pebblet::test::probe_main(argv[2]);
  if (!pebblet::test::in_private_session()) {
    // Never the user's own keyring.
    std::cerr
        << "keyring_tests: run me through scripts/test-session.sh (a private bus, keyring and "
           "HOME)\n";
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
