#pragma once

// pebblet-proxy's settings: built-in defaults, then a KEY=VALUE file (the format systemd's
// EnvironmentFile= reads), then environment variables of the same names, then command-line flags;
// each later source wins over the earlier ones.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace pebblet::proxy {

// The OpenAI-compatible service the proxy relays chat and transcription to. Not configured while
// base_url is empty.
struct UpstreamSettings {
  std::string base_url;  // without a trailing "/", e.g. https://api.openai.com/v1
  std::string api_key;   // secret: never printed
  std::string chat_model;
  std::string transcription_model;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds idle_timeout{120};

  bool configured() const { return !base_url.empty(); }
};

struct MailSettings {
  std::string host;
  int port = 587;
  std::string security = "starttls";  // starttls | tls | none
  std::string user;
  std::string password;  // secret: never printed
  std::string from;
};

// What a client may send and how long it may take; the server enforces these.
struct ServerLimits {
  std::size_t max_connections = 512;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_json_body = 1024 * 1024;
  std::size_t max_upload_body = 25 * 1024 * 1024;
  // Request bodies held in memory at once across all connections: many large uploads arriving
  // together are turned away (503) instead of growing the process without bound.
  std::size_t max_buffered_bytes = std::size_t{256} * 1024 * 1024;
  std::chrono::seconds io_timeout{30};
  // How long a new connection, or a kept-alive one between requests, has to deliver a whole
  // request line and headers. Connections of clients that have signed in wait io_timeout instead.
  std::chrono::seconds head_timeout{10};
  // Connections from one client address that are waiting for a request head; a further one makes
  // that address's oldest such connection close. Across all addresses, such connections may take
  // up max_connections less a reserve of an eighth, kept for requests under way and for clients
  // that have signed in; beyond it the oldest waiting connection closes.
  std::size_t max_waiting_per_address = 32;
  // Failed sign-ins per account and per client address before each further try must wait, the
  // wait doubling from 1 s up to 15 min.
  int account_failures = 5;
  int address_failures = 20;
};

struct Settings {
  std::string listen = "127.0.0.1";
  int port = 0;  // set from build::kProxyPort by default_settings()
  // A Unix socket to listen on instead of listen:port (the --socket flag only); empty: TCP.
  std::filesystem::path socket;
  std::filesystem::path database;
  int daily_allowance = 100;
  std::string mailer = "console";  // console | smtp
  UpstreamSettings upstream;
  MailSettings smtp;
  ServerLimits limits;
  // Password checks waiting for a turn beyond the two that run at once; more are answered 503.
  int hashing_queue = 4;
  int control_fd = -1;
  // How long a stopping proxy lets requests in flight finish before cutting them.
  std::chrono::seconds shutdown_grace{30};
  // How often expired codes and old usage rows are deleted, and how many days of use are kept.
  std::chrono::minutes housekeeping_interval{10};
  int keep_usage_days = 35;
};

// One line of the --help list: a setting's name, what it holds and its default.
struct SettingInfo {
  std::string_view name;
  std::string_view meaning;
  std::string_view fallback;
};
const std::vector<SettingInfo>& setting_infos();

// The values of a settings file: KEY=VALUE lines; blank lines and lines starting with # or ; are
// skipped; white space around the key and the value is dropped; a value wholly in "..." or '...'
// loses the quotes ("..." also reads \" \\ \n). A line without "=", a name that is not a known
// setting, or a name given twice is an error naming the line.
Expected<std::map<std::string, std::string>, std::string> parse_settings_file(
    std::string_view text);
Expected<std::map<std::string, std::string>, std::string> read_settings_file(
    const std::filesystem::path& path);

// Looks up one environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string&)>;
Environment process_environment();

// Builds the settings from the file's values and the environment (environment wins). Values are
// checked (numbers in range, a known mailer and SMTP security, an http(s) upstream URL); the error
// names the setting. The database default is $XDG_DATA_HOME/pebblet-proxy/proxy.sqlite (or
// ~/.local/share/...). When no PEBBLET_UPSTREAM_* is set but OPENAI_API_KEY is, the upstream is
// OpenAI itself with gpt-4.1-mini and gpt-4o-mini-transcribe.
Expected<Settings, std::string> resolve_settings(const std::map<std::string, std::string>& file,
                                                 const Environment& env);

// The settings as "NAME=VALUE" lines for the log, secrets replaced by "(set)".
std::string describe_settings(const Settings& s);

}  // namespace pebblet::proxy
