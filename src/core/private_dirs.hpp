#pragma once

#include <filesystem>

namespace pebblet {

// Creates `dir` and its missing ancestors, each private to the user (mode 0700, whatever the
// umask): the configuration holds keys, the data folder the chat history, the cache the logs and
// spoken replies. Folders that exist already keep their modes. Returns 0, or the errno of the
// failure (ENOTDIR when something other than a folder is in the way).
int create_private_dirs(const std::filesystem::path& dir);

}  // namespace pebblet
