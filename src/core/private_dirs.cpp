#include "core/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace pebblet {

int create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (const int err = create_private_dirs(dir.parent_path()); err != 0) return err;
  }
  // mkdir narrows the mode by the umask, which can only take bits away from 0700; chmod is not
  // needed, and a folder made by someone else in the meantime is left as it is.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace pebblet
