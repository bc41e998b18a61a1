#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace pebblet {

// Why a local file request is refused; each maps to one HTTP status.
enum class AssetRefusal {
  Forbidden,  // 403: outside the scope, not a plain file, or a malformed address
  NotFound,   // 404: inside the scope but there is no file there
};

int http_status(AssetRefusal refusal);

// Strict percent-decoding: every "%" must start a two-digit hex escape, and neither the text nor
// the decoded bytes may contain NUL (a path cannot hold one). Nothing else is changed ("+" stays).
std::optional<std::string> percent_decode(std::string_view text);

// Resolves the path part of a local-file address ("asset://localhost/<encoded absolute path>":
// `url_path` is everything after the host, starting with "/") to the real file it names, and
// admits it only when that file lies inside one of `roots` (each root and everything below it).
//
// The decoded path must be absolute. Symlinks and ".." are resolved on the real file system
// before the check, for the roots too, and containment is decided by whole path components, so
// a root "/home/al" does not admit "/home/alice". A missing file is NotFound only when the path
// it would have lies inside the scope; outside the scope it is Forbidden, so the answer never
// tells whether a file outside the scope exists. A directory inside the scope is NotFound (it is
// not a file that can be loaded); a device, socket or pipe is Forbidden.
Expected<std::filesystem::path, AssetRefusal> resolve_scoped_asset(
    std::string_view url_path, std::span<const std::filesystem::path> roots);

}  // namespace pebblet
