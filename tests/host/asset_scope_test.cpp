#include "platform/asset_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace pebblet {
namespace {
namespace fs = std::filesystem;

// The page's conversion: "/" + encodeURIComponent(path), so every "/" travels as "%2F".
std::string encode(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : path) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A scope with one root "<tmp>/al" holding a model, a sub-folder and symlinks that point in and
// out, next to a sibling "<tmp>/alice" and a secret outside the root.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "al";
    fs::create_directories(root_ / "models");
    fs::create_directories(tmp_.path() / "alice");
    test::write_file(root_ / "models" / "avatar.vrm", "vrm");
    test::write_file(root_ / "名前 with space.glb", "glb");
    test::write_file(tmp_.path() / "alice" / "other.vrm", "alice");
    test::write_file(tmp_.path() / "secret.txt", "secret");
    fs::create_symlink(tmp_.path() / "secret.txt", root_ / "escape.vrm");
    fs::create_symlink(tmp_.path(), root_ / "up");
    fs::create_symlink(root_ / "models" / "avatar.vrm", root_ / "alias.vrm");
    roots_ = {root_};
  }

  Expected<fs::path, AssetRefusal> resolve(const std::string& url_path) {
    return resolve_scoped_asset(url_path, roots_);
  }
  std::string real(const fs::path& p) { return fs::canonical(p).string(); }

  test::TempDir tmp_;
  fs::path root_;
  std::vector<fs::path> roots_;
};

TEST_F(AssetScopeTest, AdmitsFilesInsideTheScopeAsTheirRealPath) {
  const struct {
    std::string url_path;
    fs::path expected;
  } cases[] = {
      {encode((root_ / "models/avatar.vrm").string()), root_ / "models/avatar.vrm"},
      {encode((root_ / "名前 with space.glb").string()), root_ / "名前 with space.glb"},
      // A symlink that stays inside is followed to its target.
      {encode((root_ / "alias.vrm").string()), root_ / "models/avatar.vrm"},
      // ".." that stays inside is fine.
      {encode((root_ / "models/../models/avatar.vrm").string()), root_ / "models/avatar.vrm"},
      // An unencoded path with its leading "/" doubled is the same address.
      {"/" + (root_ / "models/avatar.vrm").string(), root_ / "models/avatar.vrm"},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.url_path);
    ASSERT_TRUE(got.has_value()) << c.url_path;
    EXPECT_EQ(got->string(), real(c.expected)) << c.url_path;
  }
}

TEST_F(AssetScopeTest, RefusesEverythingThatLeavesTheScope) {
  const std::string r = root_.string();
  const std::string cases[] = {
      encode(r + "/../secret.txt"),
      "/%2F" + r.substr(1) + "%2F%2e%2e%2Fsecret.txt",  // encoded dots
      "/%2F" + r.substr(1) + "%2F%2E%2E%2Fsecret.txt",
      encode(r + "/escape.vrm"),     // symlink to a file outside
      encode(r + "/up/secret.txt"),  // symlinked directory leading outside
      encode(r + "/up/alice/other.vrm"),
      encode(r + "ice/other.vrm"),  // "/al" must not admit "/alice"
      encode("/etc/passwd"),
      encode(r + "/../missing-outside.vrm"),  // missing and outside: no existence oracle
      encode(r + "/up/missing.vrm"),
      encode(tmp_.path().string()),  // a directory outside
  };
  for (const auto& url_path : cases) {
    auto got = resolve(url_path);
    ASSERT_FALSE(got.has_value()) << url_path << " -> " << got->string();
    EXPECT_EQ(got.error(), AssetRefusal::Forbidden) << url_path;
  }
}

TEST_F(AssetScopeTest, RefusesMalformedAddresses) {
  const std::string inside = (root_ / "models/avatar.vrm").string();
  const std::string cases[] = {
      "",
      encode(inside).substr(1),  // no leading "/" after the host
      "/models%2Favatar.vrm",    // decodes to a relative path
      encode(inside) + "%",      // truncated escapes
      encode(inside) + "%4",
      encode(inside) + "%zz",
      encode(inside) + "%00.txt",  // NUL
      encode(inside) + std::string("\0", 1),
  };
  for (const auto& url_path : cases) {
    auto got = resolve(url_path);
    ASSERT_FALSE(got.has_value()) << url_path;
    EXPECT_EQ(got.error(), AssetRefusal::Forbidden) << url_path;
  }
}

TEST_F(AssetScopeTest, MissingFilesAndDirectoriesInsideAreNotFound) {
  const std::string cases[] = {
      encode((root_ / "models/none.vrm").string()),
      encode((root_ / "no/such/dir/x.vrm").string()),
      encode((root_ / "models/avatar.vrm/below").string()),  // a file used as a folder
      encode((root_ / "models").string()),
      encode(root_.string()),
  };
  for (const auto& url_path : cases) {
    auto got = resolve(url_path);
    ASSERT_FALSE(got.has_value()) << url_path;
    EXPECT_EQ(got.error(), AssetRefusal::NotFound) << url_path;
    EXPECT_EQ(http_status(got.error()), 404);
  }
}

TEST_F(AssetScopeTest, RootsAreCanonicalisedAndMissingRootsAdmitNothing) {
  // A root reached through a symlink admits the files of its target.
  fs::create_symlink(root_, tmp_.path() / "link-to-al");
  std::vector<fs::path> through_link = {tmp_.path() / "link-to-al", tmp_.path() / "no-desktop"};
  auto got = resolve_scoped_asset(encode((root_ / "models/avatar.vrm").string()), through_link);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->string(), real(root_ / "models/avatar.vrm"));

  std::vector<fs::path> none = {tmp_.path() / "no-desktop", fs::path("relative/root")};
  auto refused = resolve_scoped_asset(encode((root_ / "models/avatar.vrm").string()), none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AssetRefusal::Forbidden);
  EXPECT_EQ(http_status(refused.error()), 403);
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decode("%2Fa%20b+c%e3%81%82"),
            std::optional<std::string>("/a b+c\xe3\x81\x82"));
  EXPECT_EQ(percent_decode(""), std::optional<std::string>(""));
  for (std::string_view bad : {"%", "%2", "a%g0", "%%", "%00"}) {
    EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pebblet
