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
  // The user's private runtime folder ($XDG_RUNTIME_DIR/APP_ID; the cache folder's base when the
  // variable is unset), where the local services' sockets live. Not created here: whoever puts
  // a socket there makes it private first (ensure_private_dir in core/unix_socket.hpp).
  std::filesystem::path runtime;
};

// Resolves the directories from the platform (XDG through GLib on Linux). Fails with a Message
// error when a directory cannot be determined.
Result<AppDirs> resolve_app_dirs();

// The folders whose files the page may load (avatar models the user picks): the home folder and
// the user's download and desktop folders, where they exist.
std::vector<std::filesystem::path> user_file_scope();

}  // namespace pebblet
