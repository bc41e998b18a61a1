#include "platform/asset_scope.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace pebblet {
namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `path` is `root` or lies below it, compared component by component. Both are
// canonical (absolute, no "." or "..", no symlinks), so a lexical comparison is exact.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool within_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return is_within(path, root); });
}

// The roots as real paths. A root that does not exist (no Desktop folder, say) admits nothing,
// and a relative root is ignored rather than read against the current directory.
std::vector<fs::path> canonical_roots(std::span<const fs::path> roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    if (root.empty() || !root.is_absolute()) continue;
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (!ec) out.push_back(std::move(real));
  }
  return out;
}

}  // namespace

int http_status(AssetRefusal refusal) {
  return refusal == AssetRefusal::NotFound ? 404 : 403;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

Expected<fs::path, AssetRefusal> resolve_scoped_asset(std::string_view url_path,
                                                      std::span<const fs::path> roots) {
  // The address carries the absolute path after the host's own "/".
  if (!url_path.starts_with('/')) return Unexpected(AssetRefusal::Forbidden);
  auto decoded = percent_decode(url_path.substr(1));
  if (!decoded || !decoded->starts_with('/')) return Unexpected(AssetRefusal::Forbidden);
  const fs::path requested(*decoded);

  const std::vector<fs::path> scope = canonical_roots(roots);
  if (scope.empty()) return Unexpected(AssetRefusal::Forbidden);

  std::error_code ec;
  fs::path real = fs::canonical(requested, ec);
  if (ec) {
    const bool missing =
        ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    if (!missing) return Unexpected(AssetRefusal::Forbidden);
    // Resolve what exists of the path so that the answer for a missing file depends only on
    // where it would be, never on what exists outside the scope.
    std::error_code wec;
    fs::path would_be = fs::weakly_canonical(requested, wec);
    if (wec || !within_any(would_be, scope)) return Unexpected(AssetRefusal::Forbidden);
    return Unexpected(AssetRefusal::NotFound);
  }
  if (!within_any(real, scope)) return Unexpected(AssetRefusal::Forbidden);

  const fs::file_status status = fs::status(real, ec);
  if (ec) return Unexpected(AssetRefusal::NotFound);
  if (fs::is_directory(status)) return Unexpected(AssetRefusal::NotFound);
  if (!fs::is_regular_file(status)) return Unexpected(AssetRefusal::Forbidden);
  return real;
}

}  // namespace pebblet
