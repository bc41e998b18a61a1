#pragma once

#include <filesystem>
#include <vector>

#include "core/error.hpp"

namespace pebblet {

// The per-user directories of the application, each already joined with the application id.
struct AppDirs {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path cache;
};

// Resolves the directories from the platform (XDG through GLib on Linux). Fails with a Message
// error when a directory cannot be determined.
Result<AppDirs> resolve_app_dirs();

// The folders whose files the page may load (avatar models the user picks): the home folder and
// the user's download and desktop folders, where they exist.
std::vector<std::filesystem::path> user_file_scope();

}  // namespace pebblet
