// pebblet-proxy: the account and chat proxy. Registers accounts by e-mail code, checks Basic
// credentials, keeps a daily allowance per account, and relays chat completions and audio
// transcriptions to an OpenAI-compatible upstream with the proxy's own key.
//
//   pebblet-proxy [--settings FILE] [--listen ADDR] [--port N | --socket PATH] [--database DB]
//                 [--mailer console|smtp] [--control-fd N]
//
// Prints one line, "pebblet-proxy ready on http://ADDR:PORT", once it is listening (port 0 picks a
// free one), or "pebblet-proxy ready on unix:PATH" with --socket (a Unix socket only its user may
// use, for the desktop that runs the proxy for itself; removed again at exit), then serves until
// SIGINT or SIGTERM: it then stops taking connections and lets the requests in flight finish
// (PEBBLET_PROXY_SHUTDOWN_GRACE_S) before it exits. With --control-fd N, N is one end of a
// socketpair from the process that started the proxy: the ready line is written to it as well, and
// the proxy stops (exit 0) when the other end closes, so that it never outlives that process.
// Settings come from the defaults, then the --settings file, then the environment, then the flags.

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "core/fd.hpp"
#include "core/unix_socket.hpp"
#include "proxy/account_hooks.hpp"
#include "proxy/accounts.hpp"
#include "proxy/control_settings.hpp"
#include "proxy/housekeeping.hpp"
#include "proxy/mailer.hpp"
#include "proxy/server.hpp"
#include "proxy/settings.hpp"
#include "proxy/store_factory.hpp"

namespace {

using namespace pebblet::proxy;

constexpr const char* kUsage =
    "usage: pebblet-proxy [--settings FILE] [--listen ADDR] [--port N | --socket PATH]\n"
    "                     [--database DB] [--mailer console|smtp]\n"
    "                     [--control-fd N [--control-settings]]\n"
    "       pebblet-proxy --help | --version\n";

void print_help() {
  std::fputs(kUsage, stdout);
  std::printf(
      "\n"
      "The account and chat proxy of Pebblet: accounts by e-mail code, a daily allowance per\n"
      "account, chat and transcription relayed to an OpenAI-compatible service.\n"
      "\n"
      "Options:\n"
      "  --settings FILE    read settings from FILE: NAME=VALUE lines, # comments (the format\n"
      "                     of systemd's EnvironmentFile=); the environment wins over it\n"
      "  --listen ADDR      IP address to listen on (PEBBLET_PROXY_LISTEN)\n"
      "  --port N           port, 0 picks a free one (PEBBLET_PROXY_PORT)\n"
      "  --socket PATH      listen on a Unix socket at PATH instead of TCP, usable by this\n"
      "                     user only (mode 0600); a socket left by a proxy that died is\n"
      "                     replaced, one a running server answers on is not; removed at exit\n"
      "  --database DB      SQLite file or postgresql:// URL (PEBBLET_PROXY_DATABASE)\n"
      "  --mailer M         console or smtp (PEBBLET_PROXY_MAILER)\n"
      "  --control-fd N     an inherited socket, one end of a socketpair (N >= 3): the ready\n"
      "                     line is written to it too, and the proxy stops, exit 0, when its\n"
      "                     other end closes\n"
      "  --control-settings first read one JSON line on the control socket: the model service\n"
      "                     {\"upstream\": {base_url, api_key, chat_model, transcription_model}}\n"
      "                     (it wins over the environment) and {\"owner\": {account_id,\n"
      "                     password}}, an account created without an e-mail code; this is how\n"
      "                     the desktop hands over what must not appear in argv or environ\n"
      "\n"
      "Settings (environment variables or the settings file):\n");
  for (const auto& info : setting_infos()) {
    std::string fallback(info.fallback);
    if (info.name == "PEBBLET_PROXY_PORT") fallback = std::to_string(pebblet::build::kProxyPort);
    std::printf("  %s\n      %.*s; default: %s\n", std::string(info.name).c_str(),
                static_cast<int>(info.meaning.size()), info.meaning.data(), fallback.c_str());
  }
  std::printf(
      "\n"
      "The console mailer prints \"code for ADDRESS: 123456\" on standard output. Requests are\n"
      "logged on standard error, one line each, without bodies or secrets. Exit 0 after SIGINT,\n"
      "SIGTERM or the control socket's close, 1 on failure, 2 on a usage error. On any of these\n"
      "it stops taking connections and lets requests in flight finish, for at most\n"
      "PEBBLET_PROXY_SHUTDOWN_GRACE_S seconds. GET /healthz answers 200 {\"ok\":true} while the\n"
      "database answers, 503 otherwise.\n");
}

int usage(const std::string& why) {
  std::fprintf(stderr, "pebblet-proxy: %s\n%s", why.c_str(), kUsage);
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "pebblet-proxy: %s\n", why.c_str());
  return 1;
}

std::optional<long> parse_number(std::string_view text, long min, long max) {
  long v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

SmtpSettings smtp_settings(const MailSettings& m) {
  SmtpSettings s;
  s.host = m.host;
  s.port = m.port;
  s.security = m.security == "tls"    ? SmtpSettings::Security::Tls
               : m.security == "none" ? SmtpSettings::Security::None
                                      : SmtpSettings::Security::StartTls;
  s.user = m.user;
  s.password = m.password;
  s.from = m.from;
  return s;
}

// Waits for SIGINT or SIGTERM (blocked in every thread, read here through a signalfd) or for the
// control socket's end.
void wait_for_stop(int signal_fd, int control_fd) {
  while (true) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    const int n = ::poll(fds, control_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (control_fd >= 0 && fds[1].revents != 0) {
      // Anything the peer sends is dropped; end-of-file, a hang-up or an error means it is gone.
      if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
      char buf[256];
      const ssize_t r = ::recv(control_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        continue;
      }
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> settings_file, listen, database, mailer, socket_path;
  std::optional<int> port;
  int control_fd = -1;
  bool control_settings = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("pebblet-proxy %s\n", pebblet::build::kVersion);
      return 0;
    }
    if (!arg.starts_with("--")) return usage("unexpected argument " + std::string(arg));
    if (arg == "--control-settings") {
      control_settings = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--settings") {
      settings_file = value;
    } else if (arg == "--listen") {
      listen = value;
    } else if (arg == "--port") {
      const auto n = parse_number(value, 0, 65535);
      if (!n) return usage("--port wants a number within 0..65535");
      port = static_cast<int>(*n);
    } else if (arg == "--socket") {
      if (value.empty()) return usage("--socket wants a file name");
      socket_path = value;
    } else if (arg == "--database") {
      if (value.empty()) return usage("--database wants a file name or a PostgreSQL URL");
      database = value;
    } else if (arg == "--mailer") {
      if (value != "console" && value != "smtp") return usage("--mailer wants console or smtp");
      mailer = value;
    } else if (arg == "--control-fd") {
      const auto n = parse_number(value, 3, 1 << 20);
      if (!n || ::fcntl(static_cast<int>(*n), F_GETFD) < 0) {
        return usage("--control-fd wants an open file descriptor, 3 or above");
      }
      control_fd = static_cast<int>(*n);
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (socket_path && (listen || port)) return usage("--socket does not go with --listen or --port");
  if (control_fd >= 0) ::fcntl(control_fd, F_SETFD, FD_CLOEXEC);
  if (control_settings && control_fd < 0) return usage("--control-settings needs --control-fd");

  std::map<std::string, std::string> file_values;
  if (settings_file) {
    auto values = read_settings_file(*settings_file);
    if (!values) return fail(values.error());
    file_values = std::move(*values);
  }
  auto resolved = resolve_settings(file_values, process_environment());
  if (!resolved) return fail(resolved.error());
  Settings settings = std::move(*resolved);
  if (listen) settings.listen = *listen;
  if (port) settings.port = *port;
  std::optional<OwnerAccount> owner;
  if (control_settings) {
    auto line = read_control_line(control_fd, std::chrono::seconds(10));
    if (!line) return fail(line.error());
    auto handed = parse_control_settings(*line);
    if (!handed) return fail(handed.error());
    if (handed->upstream) {
      settings.upstream.base_url = std::move(handed->upstream->base_url);
      settings.upstream.api_key = std::move(handed->upstream->api_key);
      settings.upstream.chat_model = std::move(handed->upstream->chat_model);
      settings.upstream.transcription_model = std::move(handed->upstream->transcription_model);
    }
    owner = std::move(handed->owner);
  }
  if (database) settings.database = *database;
  if (mailer) settings.mailer = *mailer;
  if (socket_path) settings.socket = *socket_path;
  if (settings.mailer == "smtp" && (settings.smtp.host.empty() || settings.smtp.from.empty())) {
    return fail("the smtp mailer needs PEBBLET_SMTP_HOST and PEBBLET_SMTP_FROM");
  }

  // Before any thread starts, so that every thread inherits the mask and the signals reach only
  // the signalfd. A client that hangs up mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  pebblet::Fd signal_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (signal_fd.get() < 0) return fail(std::string("signalfd: ") + std::strerror(errno));

  if (sodium_init() < 0) return fail("libsodium cannot start");
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl cannot start");

  auto store = open_store(settings.database.string());
  if (!store) return fail(store.error().message);
  std::unique_ptr<Mailer> mail;
  if (settings.mailer == "smtp") {
    mail = std::make_unique<SmtpMailer>(smtp_settings(settings.smtp));
  } else {
    mail = std::make_unique<ConsoleMailer>(stdout);
  }
  AccountRules rules;
  rules.daily_allowance = settings.daily_allowance;
  rules.max_hashing_waiting = settings.hashing_queue;
  Accounts accounts(
      **store, *mail, [] { return std::chrono::system_clock::now(); }, rules);
  if (owner) {
    if (auto made = accounts.ensure_owner(owner->account_id, owner->password); !made) {
      return fail("the desktop's account cannot be used: " + made.error().message);
    }
  }

  // Removed when main returns, whichever way: a clean exit leaves no socket file behind.
  std::optional<pebblet::UnixSocketFile> socket_file;
  ServerOptions options;
  options.listen = settings.listen;
  options.port = settings.port;
  if (socket_path) {
    auto listener = pebblet::listen_unix(*socket_path, 256);
    if (!listener) return fail(listener.error());
    options.listen_socket = listener->socket.release();
    socket_file.emplace(std::move(listener->file));
  }
  options.limits = settings.limits;
  // Beyond the threads a password check may hold (running or waiting), two more stay free for
  // /healthz and for clients whose sign-in is remembered, whatever a flood of guesses does.
  options.workers = static_cast<std::size_t>(
      std::max(4, rules.max_hashing_at_once + rules.max_hashing_waiting + 2));
  options.upstream = settings.upstream;
  options.health = [&store] { return (*store)->ping(); };
  ProxyServer server(hooks_for(accounts), options);
  const auto bound = server.start();
  if (!bound) return fail(bound.error());

  std::fprintf(stderr, "pebblet-proxy: %s\n", describe_settings(settings).c_str());
  const std::string host = settings.listen.find(':') != std::string::npos
                               ? "[" + settings.listen + "]"
                               : settings.listen;
  const std::string ready =
      socket_path ? "pebblet-proxy ready on unix:" + *socket_path + "\n"
                  : "pebblet-proxy ready on http://" + host + ":" + std::to_string(*bound) + "\n";
  std::fputs(ready.c_str(), stdout);
  std::fflush(stdout);
  if (control_fd >= 0 && !write_all(control_fd, ready)) {
    // The process that started us is gone or its socket broken: nobody would stop us.
    return fail("cannot write to --control-fd " + std::to_string(control_fd) + ": " +
                std::strerror(errno));
  }
  HousekeepingOptions upkeep;
  upkeep.interval = settings.housekeeping_interval;
  upkeep.keep_usage_days = settings.keep_usage_days;
  Housekeeping housekeeping(
      **store, [] { return std::chrono::system_clock::now(); }, upkeep);
  housekeeping.start();

  wait_for_stop(signal_fd.get(), control_fd);
  std::fprintf(stderr, "pebblet-proxy: stopping; requests in flight have up to %llds to finish\n",
               static_cast<long long>(settings.shutdown_grace.count()));
  housekeeping.stop();
  if (!server.shutdown(settings.shutdown_grace)) {
    std::fprintf(stderr, "pebblet-proxy: grace period over; the requests still running were cut\n");
  }
  curl_global_cleanup();
  return 0;
}
