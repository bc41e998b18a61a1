#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <vector>

namespace pebblet::gtk {

// Registers the two schemes of the app on `context`:
// - "pebblet://localhost/<path>": the page's files, compiled into the program;
// - "asset://localhost/<percent-encoded absolute path>": local files the user picked, limited
//   to `asset_scope` (each folder and everything below it).
// Both are secure and CORS-enabled so the page can fetch from them.
void register_schemes(WebKitWebContext* context, std::vector<std::filesystem::path> asset_scope);

}  // namespace pebblet::gtk
