// The folders the programs make for the user's files (configuration, cache, logs, sockets) are
// private whatever the process's umask, and folders that were there keep their modes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/private_dirs.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrivateDirs, EveryNewLevelIs0700AndExistingOnesKeepTheirMode) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    test::TempDir tmp;
    const fs::path existing = tmp.path() / "home";
    fs::create_directory(existing);
    fs::permissions(existing, fs::perms(0755));
    const fs::path leaf = existing / ".cache" / "dev.pebblet.Pebblet";
    const mode_t saved = ::umask(mask);
    const int err = create_private_dirs(leaf);
    ::umask(saved);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(mode_of(existing), 0755u);
    EXPECT_EQ(mode_of(existing / ".cache"), 0700u);
    EXPECT_EQ(mode_of(leaf), 0700u);
    EXPECT_EQ(create_private_dirs(leaf), 0);  // already there
  }
}

TEST(PrivateDirs, AFileInTheWayIsNotADirectory) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "blocker", "a file");
  EXPECT_EQ(create_private_dirs(tmp.path() / "blocker"), ENOTDIR);
  EXPECT_EQ(create_private_dirs(tmp.path() / "blocker" / "below"), ENOTDIR);
}

}  // namespace
}  // namespace pebblet
