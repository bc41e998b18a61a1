#pragma once

#include <cstdint>
#include <string>

#include "core/expected.hpp"

namespace pebblet {

// The host's error value. Each kind has one display text, and that text is the only form in which
// an error ever leaves the host (see display()). Beside the text an error may carry a kind code
// (see core/error_codes.hpp) saying what happened in terms the page can act on; the text never
// changes with it.
class QuilloError {
 public:
  // Kind::Json is always qualified, so it never stands for the JSON value type pebblet::Json;
  // GCC's -Wshadow still flags the enumerator, hence the local suppression.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind { Io, Json, Http, HttpStatus, Sqlite, Message, UnsupportedMime, Plain };
#pragma GCC diagnostic pop

  static QuilloError io(std::string text) {
    return {Kind::Io, std::move(text)};
  }
  static QuilloError json(std::string text) {
    return {Kind::Json, std::move(text)};
  }
  static QuilloError http(std::string text) {
    return {Kind::Http, std::move(text)};
  }
  static QuilloError http_status(std::uint16_t status, std::string body) {
    QuilloError e{Kind::HttpStatus, std::move(body)};
    e.status_ = status;
    return e;
  }
  static QuilloError sqlite(std::string text) {
    return {Kind::Sqlite, std::move(text)};
  }
  static QuilloError message(std::string text) {
    return {Kind::Message, std::move(text)};
  }
  static QuilloError unsupported_mime(std::string mime) {
    return {Kind::UnsupportedMime, std::move(mime)};
  }
  // A failure already worded for the user ("empty message", "cfg lock poisoned"): shown as it is.
  static QuilloError plain(std::string text) {
    return {Kind::Plain, std::move(text)};
  }

  // An Io error from an errno value, worded like the system's own message.
  static QuilloError from_errno(int err);

  Kind kind() const {
    return kind_;
  }
  // HttpStatus only: the refused answer's status.
  std::uint16_t status() const {
    return status_;
  }
  // The carried text: the cause's message, the body of an HttpStatus, the MIME type, the words of
  // a Plain failure.
  const std::string& text() const {
    return text_;
  }

  std::string display() const;

  // The same error with the kind code `code` (lower snake_case; empty for none).
  QuilloError with_code(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }
  QuilloError with_code(std::string code) const& {
    QuilloError copy = *this;
    copy.code_ = std::move(code);
    return copy;
  }
  // The kind code, or empty when the failure has none.
  const std::string& code() const {
    return code_;
  }

  friend bool operator==(const QuilloError&, const QuilloError&) = default;

 private:
  QuilloError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::uint16_t status_ = 0;
  std::string text_;
  std::string code_;
};

template <class T>
using Result = Expected<T, QuilloError>;
using Status = Expected<void, QuilloError>;

inline Unexpected<QuilloError> fail(QuilloError e) {
  return {std::move(e)};
}

}  // namespace pebblet
