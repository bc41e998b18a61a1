/*
 * Sends sign-up codes. ConsoleMailer writes one line per code under a mutex. SmtpMailer checks
 * both addresses, builds the full MIME message once with compose, then hands it to libcurl's SMTP
 * client and tries again only after a 4xx reply. During each attempt on_debug records the last
 * SMTP command sent, so a failure can say at which step it stopped. A 5xx reply to RCPT TO is
 * marked address_refused.
 */
#include "proxy/mailer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base64.hpp"
#include "core/ids.hpp"

namespace pebblet::proxy {

// The line is built before the lock is taken, so only the write and the flush are serialised. A
// short write or a failed flush is reported with address_refused false.
Expected<void, MailError> ConsoleMailer::send_code(std::string_view email, std::string_view code) {
  std::string line = "code for ";
  line.append(email).append(": ").append(code).push_back('\n');
  std::lock_guard lock(mutex_);
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0) {
    return Unexpected{MailError{false, "writing the code to the console failed"}};
  }
  return {};
}

namespace {

// These deleters let unique_ptr free the easy handle and the recipient list on every return path
// of an attempt.
struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using ListHandle = std::unique_ptr<curl_slist, ListFree>;

// An address as it may appear between angle brackets in the SMTP dialogue and in a header:
// printable ASCII without brackets, so that nothing can end the line or the field early.
bool is_plain_address(std::string_view address) {
  // Only the presence of an "@" is required, not a count: "a@b" passes, while "a b@c" fails on its
  // space. CR and LF are at or below 0x20, so they are refused as well.
  if (address.empty() || address.find('@') == std::string_view::npos) return false;
  return std::all_of(address.begin(), address.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != '<' && c != '>'; });
}

// RFC 5322 date in UTC, with English names whatever the process's locale.
std::string mail_date(std::time_t now) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // gmtime_r fills a local tm, so concurrent sends share no static buffer. tm_wday (0..6) and
  // tm_mon (0..11) index the name tables directly. For example, time 0 gives "Thu, 01 Jan 1970
  // 00:00:00 +0000".
  gmtime_r(&now, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return text;
}

// Base64 in lines of 76 characters, as MIME bodies are written.
std::string wrapped_base64(std::string_view bytes) {
  const std::string flat = base64_encode(bytes);
  std::string out;
  // Example: 100 base64 characters become a 76-character line and a 24-character line, each ended
  // by CRLF. append with a count of 76 stops at the end of the string.
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76).append("\r\n");
  }
  return out;
}

std::string compose(std::string_view from, std::string_view to, std::string_view code) {
  const std::string body =
      "Pebblet の確認コード: " + std::string(code) +
      "\r\n\r\n"
      "アプリの画面でこのコードを入力してください。\r\n"
      "心当たりがない場合は、このメールを無視してください。\r\n"
      "\r\n"
      "Your Pebblet code: " +
      std::string(code) +
      "\r\n\r\n"
      "Enter it in the app. If you did not ask for it, you can ignore this message.\r\n";
  // send_code has already required `from` to contain an "@", so this domain is the text after its
  // last one.
  const std::string_view domain = from.substr(from.rfind('@') + 1);
  std::string message;
  message.append("Date: ").append(mail_date(std::time(nullptr))).append("\r\n");
  message.append("From: <").append(from).append(">\r\n");
  message.append("To: <").append(to).append(">\r\n");
  // Header lines must be ASCII, so the Japanese subject is an RFC 2047 encoded word (base64 of
  // UTF-8). For the same reason the body is base64, as declared below.
  message.append("Subject: =?UTF-8?B?")
      .append(base64_encode("Pebblet 確認コード / Your Pebblet code"))
      .append("?=\r\n");
  message.append("Message-ID: <").append(new_uuid_v4()).append("@").append(domain).append(">\r\n");
  message.append("MIME-Version: 1.0\r\n");
  message.append("Content-Type: text/plain; charset=UTF-8\r\n");
  message.append("Content-Transfer-Encoding: base64\r\n");
  message.append("\r\n");
  message.append(wrapped_base64(body));
  return message;
}

// Where in the SMTP dialogue an attempt stopped, told by the last command libcurl sent.
enum class Stage { Connect, Greeting, Login, Sender, Recipient, Data, Body };

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::Connect:
      return "connecting";
    case Stage::Greeting:
      return "the greeting";
    case Stage::Login:
      return "the login";
    case Stage::Sender:
      return "the sender (MAIL FROM)";
    case Stage::Recipient:
      return "the recipient (RCPT TO)";
    case Stage::Data:
      return "the start of the message (DATA)";
    case Stage::Body:
      return "the end of the message";
  }
  return "an unknown step";
}

// libcurl calls this only because CURLOPT_VERBOSE is set; `user` is the attempt's Stage.
// HEADER_OUT is an SMTP command going out, and DATA_OUT is message bytes, which set Body.
// Returning 0 is what libcurl expects from this callback.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* stage = static_cast<Stage*>(user);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Only the command word is looked at: an AUTH line carries the login, never kept.
    if (text.starts_with("EHLO") || text.starts_with("HELO") || text.starts_with("STARTTLS")) {
      *stage = Stage::Greeting;
    } else if (text.starts_with("AUTH")) {
      *stage = Stage::Login;
    } else if (text.starts_with("MAIL")) {
      *stage = Stage::Sender;
    } else if (text.starts_with("RCPT")) {
      *stage = Stage::Recipient;
    } else if (text.starts_with("DATA")) {
      *stage = Stage::Data;
    }
  } else if (type == CURLINFO_DATA_OUT) {
    *stage = Stage::Body;
  }
  return 0;
}

struct Reader {
  std::string_view rest;
};

// This copies at most the buffer libcurl offers and consumes that much of `rest`. Once `rest` is
// empty it returns 0, which tells libcurl the upload has ended.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<Reader*>(user);
  const std::size_t n = std::min(size * count, reader->rest.size());
  std::memcpy(buffer, reader->rest.data(), n);
  reader->rest.remove_prefix(n);
  return n;
}

// curl_global_init is not thread-safe and must run before any other libcurl call: once, and its
// result kept for every later send.
CURLcode global_init() {
  // Concurrent first sends wait for the single curl_global_init and all see its result. A failure
  // is kept, so later sends fail at once without trying the init again.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct Attempt {
  bool delivered = false;
  bool temporary = false;  // a 4xx answer: nothing was accepted, another attempt may succeed
  MailError error;
};

}  // namespace

SmtpMailer::SmtpMailer(SmtpSettings settings) : settings_(std::move(settings)) {}

Expected<void, MailError> SmtpMailer::send_code(std::string_view email, std::string_view code) {
  // A bad configured sender is not the recipient's fault, so address_refused is false. An address
  // that cannot be written into a mail is marked refused, because asking again will not help.
  if (!is_plain_address(settings_.from)) {
    return Unexpected{MailError{false, "the sender address (PEBBLET_SMTP_FROM) is not usable"}};
  }
  if (!is_plain_address(email)) {
    return Unexpected{MailError{true, "the address cannot be written in a mail"}};
  }
  if (global_init() != CURLE_OK) {
    return Unexpected{MailError{false, "libcurl could not start"}};
  }
  const std::string message = compose(settings_.from, email, code);
  // An IPv6 literal needs brackets in a URL. `where` keeps the bare host for the log message.
  const std::string host =
      settings_.host.find(':') != std::string::npos ? "[" + settings_.host + "]" : settings_.host;
  const std::string url =
      std::string(settings_.security == SmtpSettings::Security::Tls ? "smtps://" : "smtp://") +
      host + ":" + std::to_string(settings_.port);
  const std::string where = settings_.host + ":" + std::to_string(settings_.port);
  const std::string sender = "<" + settings_.from + ">";
  const std::string recipient = "<" + std::string(email) + ">";

  // Each attempt gets a fresh handle, Reader and Stage, so a retry sends the message again from
  // its first byte.
  auto attempt_once = [&]() -> Attempt {
    EasyHandle curl(curl_easy_init());
    if (!curl) return Attempt{false, false, MailError{false, "libcurl could not start"}};
    ListHandle recipients(curl_slist_append(nullptr, recipient.c_str()));
    if (!recipients) return Attempt{false, false, MailError{false, "out of memory"}};
    Reader reader{message};
    Stage stage = Stage::Connect;
    char error_text[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.time_limit.count()));
    // The connect limit is the smaller of the whole limit and 10 s: 30000 ms gives 10000 ms, and
    // 5000 ms gives 5000 ms.
    curl_easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::min<std::int64_t>(settings_.time_limit.count(), 10000)));
    // StartTls and Tls both require TLS (CURLUSESSL_ALL). A server that does not offer STARTTLS
    // fails the attempt rather than carrying the mail on in clear text.
    curl_easy_setopt(h, CURLOPT_USE_SSL,
                     settings_.security == SmtpSettings::Security::None
                         ? static_cast<long>(CURLUSESSL_NONE)
                         : static_cast<long>(CURLUSESSL_ALL));
    // With no user set, no login is attempted.
    if (!settings_.user.empty()) {
      curl_easy_setopt(h, CURLOPT_USERNAME, settings_.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, sender.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &reader);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    // The debug hook only follows which command was sent last (see on_debug); nothing is printed.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &stage);
    // Verbose mode is what makes libcurl call on_debug.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);

    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return Attempt{true, false, {}};
    long reply = 0;
    // `reply` is the last SMTP reply code, or 0 when none came (a refused connection, for
    // example). A 0 is neither temporary nor a refusal.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    // Some libcurl versions end the text with a line break.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    Attempt failed;
    failed.error.message =
        "mail through " + where + " failed at " + stage_name(stage) + ": " + reason;
    // For example, "450" at RCPT TO is temporary and is tried again. "550" at RCPT TO marks the
    // address refused. "550" after DATA is neither.
    if (reply >= 400 && reply < 500) {
      failed.temporary = true;
    } else if (reply >= 500 && reply < 600 && stage == Stage::Recipient) {
      failed.error.address_refused = true;
    }
    return failed;
  };

  // A setting below 1 still gives one attempt. With 3 attempts that all get 4xx, the sequence is
  // try, pause, try, pause, try, and then the third error is returned.
  const int attempts = std::max(1, settings_.attempts);
  for (int n = 1;; ++n) {
    Attempt attempt = attempt_once();
    if (attempt.delivered) return {};
    // Only a definite temporary refusal is tried again: after a time-out during the message the
    // server may have accepted it, and a second attempt could deliver it twice.
    if (!attempt.temporary || n >= attempts) return Unexpected{std::move(attempt.error)};
    std::this_thread::sleep_for(settings_.retry_pause);
  }
}

}  // namespace pebblet::proxy
