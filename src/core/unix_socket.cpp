#include "core/unix_socket.hpp"
#include "core/private_dirs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace pebblet {

namespace fs = std::filesystem;

namespace {

std::string system_error_text(int err) {
  return std::strerror(err);
}

// The address of `path`, which check_unix_socket_path has accepted.
sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// Keeps an exclusive flock on a file until it goes out of scope (closing the file drops it).
class LockFile {
 public:
  static Expected<LockFile, std::string> take(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      return Unexpected{"cannot open the lock file " + path.string() + ": " +
                        system_error_text(errno)};
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        return Unexpected{"cannot lock " + path.string() + ": " + system_error_text(errno)};
      }
    }
    return LockFile(fd.release());
  }
  LockFile(LockFile&& other) noexcept : fd_(other.fd_.release()) {}
  LockFile& operator=(LockFile&&) = delete;

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  Fd fd_;
};

}  // namespace

std::size_t max_unix_socket_path() {
  return sizeof(sockaddr_un::sun_path) - 1;
}

Expected<void, std::string> check_unix_socket_path(const fs::path& path) {
  const std::size_t length = path.native().size();
  if (length == 0) return Unexpected{std::string("the socket path is empty")};
  if (length > max_unix_socket_path()) {
    return Unexpected{"the socket path " + path.string() + " is " + std::to_string(length) +
                      " bytes long, more than the " + std::to_string(max_unix_socket_path()) +
                      " a Unix socket allows; use a shorter folder (XDG_RUNTIME_DIR)"};
  }
  if (path.native().find('\0') != std::string::npos) {
    return Unexpected{std::string("the socket path holds a NUL byte")};
  }
  return {};
}

bool unix_socket_answers(const fs::path& path) {
  if (!check_unix_socket_path(path)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  const sockaddr_un address = address_of(path);
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

UnixSocketFile::UnixSocketFile(UnixSocketFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), device_(other.device_), inode_(other.inode_) {}

UnixSocketFile& UnixSocketFile::operator=(UnixSocketFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

void UnixSocketFile::remove() {
  if (path_.empty()) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  path_.clear();
}

Expected<UnixListener, std::string> listen_unix(const fs::path& path, int backlog) {
  if (auto ok = check_unix_socket_path(path); !ok) return Unexpected{ok.error()};
  auto lock = LockFile::take(fs::path(path.native() + ".lock"));
  if (!lock) return Unexpected{lock.error()};

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Unexpected{path.string() + " exists and is not a socket; it is left as it is"};
    }
    if (unix_socket_answers(path)) {
      return Unexpected{"another server already answers on " + path.string() +
                        "; stop it first or choose another socket path"};
    }
    // Left by a server that ended without removing it: nothing answers there any more.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Unexpected{"cannot remove the stale socket " + path.string() + ": " +
                        system_error_text(errno)};
    }
  } else if (errno != ENOENT) {
    return Unexpected{"cannot look at " + path.string() + ": " + system_error_text(errno)};
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Unexpected{"cannot make a socket: " + system_error_text(errno)};
  const sockaddr_un address = address_of(path);
  // The file is created with the mode the umask leaves; 0177 leaves 0600, so that there is no
  // moment in which others could connect. The umask is the process's: this runs at start-up,
  // before anything else creates files.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) {
    return Unexpected{"cannot listen on " + path.string() + ": " + system_error_text(bind_error)};
  }
  if (::lstat(path.c_str(), &st) != 0) {
    return Unexpected{"cannot look at " + path.string() + ": " + system_error_text(errno)};
  }
  UnixSocketFile file(path, st.st_dev, st.st_ino);
  if (::listen(fd.get(), backlog) != 0) {
    return Unexpected{"cannot listen on " + path.string() + ": " + system_error_text(errno)};
  }
  return UnixListener{std::move(fd), std::move(file)};
}

Expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  if (dir.has_parent_path()) {
    if (const int err = create_private_dirs(dir.parent_path()); err != 0) {
      return Unexpected{"cannot create " + dir.parent_path().string() + ": " +
                        system_error_text(err)};
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Unexpected{"cannot create " + dir.string() + ": " + system_error_text(errno)};
  }
  // Opened without following a symbolic link, then checked and fixed through the descriptor, so
  // that what is checked is what is fixed.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      return Unexpected{dir.string() + " is not a folder; remove it or point XDG_RUNTIME_DIR " +
                        "elsewhere"};
    }
    return Unexpected{"cannot open " + dir.string() + ": " + system_error_text(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Unexpected{"cannot look at " + dir.string() + ": " + system_error_text(errno)};
  }
  if (st.st_uid != ::geteuid()) {
    return Unexpected{dir.string() + " belongs to another user; remove it or point " +
                      "XDG_RUNTIME_DIR elsewhere"};
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return Unexpected{"cannot make " + dir.string() +
                      " private (mode 0700): " + system_error_text(errno)};
  }
  return {};
}

}  // namespace pebblet
