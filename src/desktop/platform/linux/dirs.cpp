#include <glib.h>

#include "build_settings.hpp"
#include "platform/dirs.hpp"

namespace pebblet {
namespace {

Result<std::filesystem::path> app_dir(const gchar* base, const char* what) {
  if (base == nullptr || *base == '\0') {
    return fail(
        QuilloError::message(std::string("unable to determine the user ") + what + " directory"));
  }
  return std::filesystem::path(base) / build::kAppId;
}

}  // namespace

Result<AppDirs> resolve_app_dirs() {
  auto config = app_dir(g_get_user_config_dir(), "config");
  if (!config) return fail(config.error());
  auto data = app_dir(g_get_user_data_dir(), "data");
  if (!data) return fail(data.error());
  auto cache = app_dir(g_get_user_cache_dir(), "cache");
  if (!cache) return fail(cache.error());
  // GLib falls back to the cache folder when XDG_RUNTIME_DIR is unset.
  auto runtime = app_dir(g_get_user_runtime_dir(), "runtime");
  if (!runtime) return fail(runtime.error());
  return AppDirs{*config, *data, *cache, *runtime};
}

std::vector<std::filesystem::path> user_file_scope() {
  std::vector<std::filesystem::path> roots;
  for (const gchar* dir : {g_get_home_dir(), g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD),
                           g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP)}) {
    if (dir != nullptr && *dir != '\0') roots.emplace_back(dir);
  }
  return roots;
}

}  // namespace pebblet
