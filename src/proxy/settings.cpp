#include "proxy/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "build_settings.hpp"
#include "proxy/pg_store.hpp"
#include "proxy/store_factory.hpp"

namespace pebblet::proxy {

namespace {

constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
constexpr std::string_view kOpenAiChatModel = "gpt-4.1-mini";
constexpr std::string_view kOpenAiTranscriptionModel = "gpt-4o-mini-transcribe";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_known(std::string_view name) {
  if (name == "OPENAI_API_KEY") return true;
  for (const auto& info : setting_infos()) {
    if (info.name == name) return true;
  }
  return false;
}

Expected<std::string, std::string> unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '\\') {
        out += v[i];
        continue;
      }
      if (++i == v.size()) return Unexpected{std::string("a \\ ends the quoted value")};
      out += v[i] == 'n' ? '\n' : v[i];
    }
    return out;
  }
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    return Unexpected{std::string("an opening quote is never closed")};
  }
  return std::string(v);
}

Expected<long, std::string> number(const std::string& name, const std::string& text, long min,
                                   long max) {
  long v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || v < min || v > max) {
    return Unexpected{name + " wants a whole number within " + std::to_string(min) + ".." +
                      std::to_string(max) + ", not \"" + text + "\""};
  }
  return v;
}

std::filesystem::path default_database(const Environment& env) {
  const auto data = env("XDG_DATA_HOME");
  std::filesystem::path base;
  if (data && !data->empty() && std::filesystem::path(*data).is_absolute()) {
    base = *data;
  } else {
    const auto home = env("HOME");
    base = std::filesystem::path(home ? *home : std::string(".")) / ".local" / "share";
  }
  return base / "pebblet-proxy" / "proxy.sqlite";
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const std::vector<SettingInfo>& setting_infos() {
  static const std::vector<SettingInfo> infos = {
      {"PEBBLET_PROXY_LISTEN", "address to listen on (--listen)", "127.0.0.1"},
      {"PEBBLET_PROXY_PORT", "port to listen on, 0 picks a free one (--port)", "built-in port"},
      {"PEBBLET_PROXY_DATABASE",
       "accounts, codes and usage: a SQLite file, or a postgresql:// URL shared by "
       "several instances (--database)",
       "$XDG_DATA_HOME/pebblet-proxy/proxy.sqlite"},
      {"PEBBLET_PROXY_DAILY_ALLOWANCE", "relayed requests per account per UTC day", "100"},
      {"PEBBLET_PROXY_MAILER", "how codes are sent: console (standard output) or smtp (--mailer)",
       "console"},
      {"PEBBLET_UPSTREAM_BASE_URL", "OpenAI-compatible service, e.g. https://api.openai.com/v1",
       "none (OpenAI when only OPENAI_API_KEY is set)"},
      {"PEBBLET_UPSTREAM_API_KEY", "the upstream's key, sent as Bearer", "none"},
      {"PEBBLET_UPSTREAM_CHAT_MODEL", "model of every chat request", "gpt-4.1-mini with OpenAI"},
      {"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", "model of every transcription",
       "gpt-4o-mini-transcribe with OpenAI"},
      {"OPENAI_API_KEY", "alone: relay to OpenAI with this key", "none"},
      {"PEBBLET_UPSTREAM_CONNECT_TIMEOUT_S", "seconds to connect to the upstream", "10"},
      {"PEBBLET_UPSTREAM_IDLE_TIMEOUT_S", "seconds the upstream may stay silent", "120"},
      {"PEBBLET_SMTP_HOST", "SMTP server", "none"},
      {"PEBBLET_SMTP_PORT", "SMTP port", "587"},
      {"PEBBLET_SMTP_SECURITY", "starttls, tls or none", "starttls"},
      {"PEBBLET_SMTP_USER", "SMTP user name", "none"},
      {"PEBBLET_SMTP_PASSWORD", "SMTP password", "none"},
      {"PEBBLET_SMTP_FROM", "sender address of the code mails", "none"},
      {"PEBBLET_PROXY_MAX_CONNECTIONS", "client connections at once", "512"},
      {"PEBBLET_PROXY_MAX_HEADER_BYTES", "request line and headers, bytes", "16384"},
      {"PEBBLET_PROXY_MAX_JSON_BODY", "JSON request body, bytes", "1048576"},
      {"PEBBLET_PROXY_MAX_UPLOAD_BODY", "transcription upload, bytes", "26214400"},
      {"PEBBLET_PROXY_MAX_BUFFERED_MB",
       "request bodies held at once across all clients, MiB (beyond: 503, try again)", "256"},
      {"PEBBLET_PROXY_IO_TIMEOUT_S",
       "seconds a request has to arrive whole, and a client may stay "
       "silent",
       "30"},
      {"PEBBLET_PROXY_HEAD_TIMEOUT_S",
       "seconds a connection has to send its request line and headers (signed-in clients: the "
       "I/O limit)",
       "10"},
      {"PEBBLET_PROXY_MAX_WAITING_PER_ADDRESS",
       "connections of one client address waiting for a request; beyond: its oldest closes", "32"},
      {"PEBBLET_PROXY_ACCOUNT_FAILURES",
       "failed sign-ins of one account before each try waits (1 s, doubling to 15 min)", "5"},
      {"PEBBLET_PROXY_ADDRESS_FAILURES",
       "failed sign-ins from one client address before each try waits (1 s, doubling to 15 min)",
       "20"},
      {"PEBBLET_PROXY_HASHING_QUEUE",
       "password checks waiting for one of the two Argon2 turns; beyond: 503 with Retry-After",
       "4"},
      {"PEBBLET_PROXY_SHUTDOWN_GRACE_S",
       "seconds a stopping proxy (SIGTERM, SIGINT) lets requests in flight finish, streamed "
       "answers included",
       "30"},
      {"PEBBLET_PROXY_HOUSEKEEPING_MINUTES",
       "minutes between clean-ups of expired codes and old usage rows", "10"},
      {"PEBBLET_PROXY_KEEP_USAGE_DAYS",
       "days of per-account use kept; older rows are deleted by the clean-up", "35"},
  };
  return infos;
}

Expected<std::map<std::string, std::string>, std::string> parse_settings_file(
    std::string_view text) {
  std::map<std::string, std::string> values;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_no;
    const auto where = "line " + std::to_string(line_no) + ": ";
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return Unexpected{where + "expected NAME=VALUE"};
    const std::string name(trim(line.substr(0, eq)));
    if (!is_known(name)) return Unexpected{where + "unknown setting \"" + name + "\""};
    auto value = unquote(trim(line.substr(eq + 1)));
    if (!value) return Unexpected{where + value.error()};
    if (!values.emplace(name, std::move(*value)).second) {
      return Unexpected{where + name + " is set twice"};
    }
  }
  return values;
}

Expected<std::map<std::string, std::string>, std::string> read_settings_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected{"cannot read " + path.string()};
  std::ostringstream text;
  text << in.rdbuf();
  auto values = parse_settings_file(text.str());
  if (!values) return Unexpected{path.string() + ": " + values.error()};
  return values;
}

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Expected<Settings, std::string> resolve_settings(const std::map<std::string, std::string>& file,
                                                 const Environment& env) {
  auto get = [&](const std::string& name) -> std::optional<std::string> {
    if (auto v = env(name)) return v;
    if (auto it = file.find(name); it != file.end()) return it->second;
    return std::nullopt;
  };
  // Reads a whole number setting into `out` when it is given.
  std::string error;
  auto read_number = [&](const std::string& name, long min, long max, auto& out) {
    const auto text = get(name);
    if (!text || !error.empty()) return;
    const auto n = number(name, *text, min, max);
    if (!n) {
      error = n.error();
      return;
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
  };

  Settings s;
  s.port = build::kProxyPort;
  if (auto v = get("PEBBLET_PROXY_LISTEN")) s.listen = *v;
  read_number("PEBBLET_PROXY_PORT", 0, 65535, s.port);
  if (auto v = get("PEBBLET_PROXY_DATABASE"); v && !v->empty()) {
    s.database = *v;
  } else {
    s.database = default_database(env);
  }
  read_number("PEBBLET_PROXY_DAILY_ALLOWANCE", 1, 1000000, s.daily_allowance);
  if (auto v = get("PEBBLET_PROXY_MAILER")) s.mailer = *v;

  auto& up = s.upstream;
  if (auto v = get("PEBBLET_UPSTREAM_BASE_URL")) up.base_url = without_trailing_slashes(*v);
  if (auto v = get("PEBBLET_UPSTREAM_API_KEY")) up.api_key = *v;
  if (auto v = get("PEBBLET_UPSTREAM_CHAT_MODEL")) up.chat_model = *v;
  if (auto v = get("PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL")) up.transcription_model = *v;
  const auto openai_key = get("OPENAI_API_KEY");
  if (up.base_url.empty() && openai_key && !openai_key->empty()) {
    up.base_url = kOpenAiBase;
    if (up.api_key.empty()) up.api_key = *openai_key;
  }
  if (up.base_url == kOpenAiBase) {
    if (up.chat_model.empty()) up.chat_model = kOpenAiChatModel;
    if (up.transcription_model.empty()) up.transcription_model = kOpenAiTranscriptionModel;
  }
  read_number("PEBBLET_UPSTREAM_CONNECT_TIMEOUT_S", 1, 600, up.connect_timeout);
  read_number("PEBBLET_UPSTREAM_IDLE_TIMEOUT_S", 1, 3600, up.idle_timeout);

  auto& smtp = s.smtp;
  if (auto v = get("PEBBLET_SMTP_HOST")) smtp.host = *v;
  read_number("PEBBLET_SMTP_PORT", 1, 65535, smtp.port);
  if (auto v = get("PEBBLET_SMTP_SECURITY")) smtp.security = *v;
  if (auto v = get("PEBBLET_SMTP_USER")) smtp.user = *v;
  if (auto v = get("PEBBLET_SMTP_PASSWORD")) smtp.password = *v;
  if (auto v = get("PEBBLET_SMTP_FROM")) smtp.from = *v;

  auto& lim = s.limits;
  read_number("PEBBLET_PROXY_MAX_CONNECTIONS", 1, 100000, lim.max_connections);
  read_number("PEBBLET_PROXY_MAX_HEADER_BYTES", 1024, 1024 * 1024, lim.max_header_bytes);
  read_number("PEBBLET_PROXY_MAX_JSON_BODY", 1024, 64L * 1024 * 1024, lim.max_json_body);
  read_number("PEBBLET_PROXY_MAX_UPLOAD_BODY", 1024, 256L * 1024 * 1024, lim.max_upload_body);
  std::size_t buffered_mb = lim.max_buffered_bytes / (1024 * 1024);
  read_number("PEBBLET_PROXY_MAX_BUFFERED_MB", 1, 64L * 1024, buffered_mb);
  lim.max_buffered_bytes = buffered_mb * 1024 * 1024;
  read_number("PEBBLET_PROXY_IO_TIMEOUT_S", 1, 3600, lim.io_timeout);
  read_number("PEBBLET_PROXY_HEAD_TIMEOUT_S", 1, 3600, lim.head_timeout);
  read_number("PEBBLET_PROXY_MAX_WAITING_PER_ADDRESS", 1, 100000, lim.max_waiting_per_address);
  read_number("PEBBLET_PROXY_ACCOUNT_FAILURES", 1, 1000, lim.account_failures);
  read_number("PEBBLET_PROXY_ADDRESS_FAILURES", 1, 100000, lim.address_failures);
  read_number("PEBBLET_PROXY_HASHING_QUEUE", 0, 1000, s.hashing_queue);
  read_number("PEBBLET_PROXY_SHUTDOWN_GRACE_S", 0, 3600, s.shutdown_grace);
  read_number("PEBBLET_PROXY_HOUSEKEEPING_MINUTES", 1, 24 * 60, s.housekeeping_interval);
  read_number("PEBBLET_PROXY_KEEP_USAGE_DAYS", 1, 3650, s.keep_usage_days);
  if (!error.empty()) return Unexpected{error};

  if (s.listen.empty()) return Unexpected{std::string("PEBBLET_PROXY_LISTEN is empty")};
  if (s.mailer != "console" && s.mailer != "smtp") {
    return Unexpected{"PEBBLET_PROXY_MAILER wants console or smtp, not \"" + s.mailer + "\""};
  }
  if (smtp.security != "starttls" && smtp.security != "tls" && smtp.security != "none") {
    return Unexpected{"PEBBLET_SMTP_SECURITY wants starttls, tls or none, not \"" + smtp.security +
                      "\""};
  }
  if (s.mailer == "smtp" && (smtp.host.empty() || smtp.from.empty())) {
    return Unexpected{std::string("the smtp mailer needs PEBBLET_SMTP_HOST and PEBBLET_SMTP_FROM")};
  }
  if (up.configured()) {
    if (!up.base_url.starts_with("http://") && !up.base_url.starts_with("https://")) {
      return Unexpected{"PEBBLET_UPSTREAM_BASE_URL wants an http:// or https:// address, not \"" +
                        redact_postgres_url(up.base_url) + "\""};
    }
    if (up.chat_model.empty() || up.transcription_model.empty()) {
      return Unexpected{
          std::string("with PEBBLET_UPSTREAM_BASE_URL set, PEBBLET_UPSTREAM_CHAT_MODEL and "
                      "PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL are needed too")};
    }
  }
  return s;
}

std::string describe_settings(const Settings& s) {
  auto secret = [](const std::string& v) { return v.empty() ? std::string("(none)") : "(set)"; };
  std::string out;
  out += s.socket.empty() ? "listen " + s.listen + ":" + std::to_string(s.port)
                          : "listen unix:" + s.socket.string();
  out += ", database " + describe_database(s.database.string());
  out += ", daily allowance " + std::to_string(s.daily_allowance);
  out += ", mailer " + s.mailer;
  if (s.upstream.configured()) {
    // A password in the URL's user part ("https://user:secret@host") is hidden like the
    // database's.
    out += ", upstream " + redact_postgres_url(s.upstream.base_url) + " (key " +
           secret(s.upstream.api_key) + ", chat model " + s.upstream.chat_model +
           ", transcription model " + s.upstream.transcription_model + ")";
  } else {
    out += ", no upstream";
  }
  if (s.mailer == "smtp") {
    out += ", smtp " + s.smtp.host + ":" + std::to_string(s.smtp.port) + " " + s.smtp.security +
           " (password " + secret(s.smtp.password) + ")";
  }
  return out;
}

}  // namespace pebblet::proxy
