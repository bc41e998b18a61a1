#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace pebblet::proxy {

// Why a code could not be sent. `message` is for the operator's log: it never holds the code or
// the mail server's password.
struct MailError {
  // The mail server refused the recipient for good (a 5xx answer to RCPT TO): the address itself
  // is wrong, and asking again will not help.
  bool address_refused = false;
  std::string message;
};

// Sends a sign-up code to an address.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Expected<void, MailError> send_code(std::string_view email, std::string_view code) = 0;
};

// For local use: prints "code for ADDRESS: 123456" as one line on `out` (standard output by
// default), flushed at once so that a reader of a pipe sees it.
class ConsoleMailer final : public Mailer {
 public:
  explicit ConsoleMailer(std::FILE* out = stdout) : out_(out) {}
  Expected<void, MailError> send_code(std::string_view email, std::string_view code) override;

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

struct SmtpSettings {
  enum class Security {
    None,      // plain SMTP; only for a server on this machine or a trusted network
    StartTls,  // plain connection upgraded with STARTTLS, required (usually port 587)
    Tls,       // TLS from the first byte, "SMTPS" (usually port 465)
  };
  std::string host;
  int port = 587;
  Security security = Security::StartTls;
  std::string user;  // empty: no login
  std::string password;
  std::string from;  // the sender's address, e.g. "no-reply@example.com"
  // The whole of one attempt: connecting, TLS, the dialogue and the message.
  std::chrono::milliseconds time_limit{30000};
  // Attempts in all when the server answers with a temporary (4xx) refusal.
  int attempts = 3;
  std::chrono::milliseconds retry_pause{2000};
};

// Sends the code by SMTP through libcurl, as a UTF-8 text message in Japanese and English.
class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(SmtpSettings settings);
  Expected<void, MailError> send_code(std::string_view email, std::string_view code) override;

 private:
  SmtpSettings settings_;
};

}  // namespace pebblet::proxy
