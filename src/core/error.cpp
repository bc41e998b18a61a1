#include "core/error.hpp"

#include <cstring>

namespace pebblet {

QuilloError QuilloError::from_errno(int err) {
  // strerror_r's GNU form returns a pointer that may or may not be into buf.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return io(std::string(text) + " (os error " + std::to_string(err) + ")");
}

std::string QuilloError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "io error: " + text_;
    case Kind::Json:
      return "json error: " + text_;
    case Kind::Http:
      return "http error: " + text_;
    case Kind::HttpStatus:
      return "http status " + std::to_string(status_) + ": " + text_;
    case Kind::Sqlite:
      return "sqlite error: " + text_;
    case Kind::Message:
      // Free-text failures share the prefix of the per-user directory lookups (XDG via GLib).
      return "xdg path error: " + text_;
    case Kind::UnsupportedMime:
      return "unsupported mime type: " + text_;
    case Kind::Plain:
      return text_;
  }
  return text_;
}

}  // namespace pebblet
