/*
 * Checks the table of embedded web assets. find_asset must map exact URL paths to entries, and the
 * table must be strictly sorted so that its lookup holds. Each entry must decompress to its
 * recorded size and carry the content type its extension implies, and decompress_asset must name
 * the asset in every error for damaged data. page() and page_html() fetch and unpack /index.html
 * and throw rather than return, so a build without the page fails every test that uses them. The
 * script and style test reads link paths out of that HTML and looks each one up again in the
 * table.
 */
#include "platform/assets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace pebblet {
namespace {

// Throws instead of using ASSERT_*, because gtest's fatal assertions only work in functions
// returning void; the exception fails whichever test called it.
const EmbeddedAsset& page() {
  const EmbeddedAsset* index = find_asset("/index.html");
  if (index == nullptr) throw std::runtime_error("the build embedded no /index.html");
  return *index;
}

std::string page_html() {
  auto html = decompress_asset(page());
  // The error side of the result is a message string, rethrown so that callers get the plain HTML
  // text.
  if (!html) throw std::runtime_error(html.error());
  return *html;
}

TEST(AssetsTest, RootAndIndexServeThePage) {
  // Both addresses must yield the same entry, whose path field is "/index.html", so "/" is an
  // alias rather than a second table row.
  for (std::string_view url : {"/", "/index.html"}) {
    SCOPED_TRACE(url);
    const EmbeddedAsset* asset = find_asset(url);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, "/index.html");
    EXPECT_EQ(asset->mime, "text/html");
    auto html = decompress_asset(*asset);
    ASSERT_TRUE(html) << html.error();
    EXPECT_NE(html->find("<html lang=\"ja\""), std::string::npos);
    EXPECT_NE(html->find("<title>Pebblet</title>"), std::string::npos);
  }
}

TEST(AssetsTest, PathsOutsideTheTableAreNotFound) {
  // Lookup compares the whole path as given: no case folding, no trailing slash or query
  // stripping, no ".." or "//" collapsing, and no match on the directory prefix "/assets".
  for (std::string_view url :
       {"", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "/index.html?x=1", "/assets",
        "/assets/", "//index.html", "/../index.html", "/missing.js"}) {
    EXPECT_EQ(find_asset(url), nullptr) << '"' << url << '"';
  }
}

// find_asset's binary search is only right when the generated table is strictly ordered.
TEST(AssetsTest, TableIsStrictlySortedAndEveryEntryIsFound) {
  const auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    SCOPED_TRACE(assets[i].path);
    EXPECT_TRUE(assets[i].path.starts_with("/"));
    if (i > 0) {
      // Comparing each pair of neighbours with EXPECT_LT proves strict order, which also rules out
      // duplicate paths.
      EXPECT_LT(assets[i - 1].path, assets[i].path);
    }
    // Pointer equality shows find_asset returns the very entry held in the table that
    // embedded_assets exposes.
    EXPECT_EQ(find_asset(assets[i].path), &assets[i]);
  }
}

TEST(AssetsTest, EveryAssetDecompressesToItsRecordedSize) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    SCOPED_TRACE(asset.path);
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << bytes.error();
    // original_size is the recorded length of the unpacked bytes.
    EXPECT_EQ(bytes->size(), asset.original_size);
  }
}

// The script and style sheet that the built page links to are embedded, with the types the web
// view needs to run and apply them.
TEST(AssetsTest, PageScriptAndStyleSheetAreEmbeddedWithTheirTypes) {
  const std::string html = page_html();
  // Each pattern captures the path inside src or href, but only one under /assets/ with the
  // expected extension; the first match in the page is the one checked.
  const std::vector<std::pair<std::regex, std::string_view>> links = {
      {std::regex(R"(<script[^>]*\bsrc="(/assets/[^"]+\.js)\")"), "text/javascript"},
      {std::regex(R"(<link[^>]*\bhref="(/assets/[^"]+\.css)\")"), "text/css"},
  };
  for (const auto& [pattern, mime] : links) {
    SCOPED_TRACE(std::string(mime));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(html, m, pattern)) << html;
    const EmbeddedAsset* asset = find_asset(m[1].str());
    ASSERT_NE(asset, nullptr) << m[1].str();
    EXPECT_EQ(asset->mime, mime);
    EXPECT_GT(asset->original_size, 0u);
  }
}

TEST(AssetsTest, ContentTypesFollowTheExtension) {
  const std::map<std::string, std::string_view> by_extension = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".css", "text/css"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},     {".json", "application/json"},
      {".vrm", "model/gltf-binary"}, {".glb", "model/gltf-binary"}, {".woff2", "font/woff2"},
      {".wasm", "application/wasm"}};
  for (const EmbeddedAsset& asset : embedded_assets()) {
    const std::string path(asset.path);
    // rfind takes the last dot, so "app.min.js" yields ".js"; paths with no dot, or an extension
    // missing from the map, are not checked.
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) continue;
    const auto it = by_extension.find(path.substr(dot));
    if (it != by_extension.end()) {
      EXPECT_EQ(asset.mime, it->second) << path;
    }
  }
}

// Broken data must give an error naming the asset, never bytes of the wrong length.
TEST(AssetsTest, DecompressRejectsDamagedData) {
  const EmbeddedAsset& good = page();
  // The page's valid compressed bytes are the base from which the damaged variants below are cut.
  const std::string stream(reinterpret_cast<const char*>(good.data), good.size);
  const std::string garbage(64, '\xff');
  // A complete stream followed by one zero byte must be reported as trailing data.
  const std::string extended = stream + std::string(1, '\x00');

  struct Case {
    std::string name;
    std::string data;
    std::size_t original_size;
    std::string expected;
  };
  // The intact stream paired with a recorded size one too small and one too large exercises both
  // size errors; halving the stream gives the truncated case.
  const std::vector<Case> cases = {
      {"garbage", garbage, 100, "corrupt Brotli data"},
      {"empty", "", 10, "truncated"},
      {"truncated", stream.substr(0, stream.size() / 2), good.original_size, "truncated"},
      {"trailing bytes", extended, good.original_size, "trailing bytes"},
      {"larger than recorded", stream, good.original_size - 1, "larger than the recorded size"},
      {"smaller than recorded", stream, good.original_size + 1, "smaller than the recorded size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry points into c.data, so it is valid only within this iteration, while c is alive.
    const EmbeddedAsset broken{"/broken.bin", "application/octet-stream",
                               reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(),
                               c.original_size};
    auto result = decompress_asset(broken);
    ASSERT_FALSE(result);
    // The error must name the asset path as well as the kind of damage.
    EXPECT_NE(result.error().find("/broken.bin"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(c.expected), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace pebblet
