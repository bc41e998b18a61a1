#pragma once

// Unix domain sockets for the services that serve one user only (the local proxy and the speech
// engine as the desktop runs them): a socket file only its owner may use, in a folder only its
// owner may enter. POSIX only.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/expected.hpp"
#include "core/fd.hpp"

namespace pebblet {

// The longest socket path the kernel takes: sockaddr_un's sun_path (108 bytes on Linux) less
// its terminating NUL.
std::size_t max_unix_socket_path();

// Fails with a sentence naming the path, its length and the limit when `path` is too long for a
// Unix socket address.
Expected<void, std::string> check_unix_socket_path(const std::filesystem::path& path);

// True when a server accepts a connection on the socket file at `path` right now.
bool unix_socket_answers(const std::filesystem::path& path);

// The socket file a listener created, removed by remove() or at destruction, and only while the
// file at that path is still the one it created (a later server may have replaced it).
class UnixSocketFile {
 public:
  UnixSocketFile() = default;
  UnixSocketFile(std::filesystem::path path, dev_t device, ino_t inode)
      : path_(std::move(path)), device_(device), inode_(inode) {}
  UnixSocketFile(UnixSocketFile&& other) noexcept;
  UnixSocketFile& operator=(UnixSocketFile&& other) noexcept;
  UnixSocketFile(const UnixSocketFile&) = delete;
  UnixSocketFile& operator=(const UnixSocketFile&) = delete;
  ~UnixSocketFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

struct UnixListener {
  Fd socket;            // bound and listening, close-on-exec
  UnixSocketFile file;  // its file, mode 0600
};

// Creates a socket at `path` listening with `backlog`, its file readable and writable by the
// owner only. A socket file that nothing answers on (left by a server that died) is replaced;
// one a live server answers on is never taken over, and any other kind of file is left alone:
// both fail with a sentence that says so. Two servers starting at once on the same path take
// turns through a lock file beside it ("PATH.lock"), so that neither removes the other's fresh
// socket.
Expected<UnixListener, std::string> listen_unix(const std::filesystem::path& path, int backlog);

// Makes `dir` (and its missing parents) a folder of the current user with mode 0700: created so
// when missing, its mode set to 0700 when it is the user's own with another mode. Fails with a
// sentence when it is not a folder (a symbolic link included) or belongs to someone else.
Expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace pebblet
