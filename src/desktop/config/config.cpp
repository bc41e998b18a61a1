#include "config/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "build_settings.hpp"
#include "core/fd.hpp"
#include "core/private_dirs.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Reading

// Errors carry the dotted path of the field ("memory.max_recent_turns: invalid type: ...") so
// that a user repairing config.json by hand knows where to look.
std::string at(std::string_view path, std::string_view message) {
  if (path.empty()) return std::string(message);
  return std::string(path) + ": " + std::string(message);
}

std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

// One JSON object being read as a record. Missing keys take the caller's default or fail;
// present keys must hold their type.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  // Reads `key` with `read` into `out`. With `required` set a missing key is an error; otherwise
  // `out` keeps the default it already holds.
  // After the first error later calls do nothing, so the first fault is the one reported.
  template <class T, class Read>
  void field(std::string_view key, bool required, T& out, Read read) {
    if (!error_.empty()) return;
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) error_ = at(path_, "missing field `" + std::string(key) + "`");
      return;
    }
    auto value = read(*it, join(path_, key));
    if (!value) {
      error_ = std::move(value.error());
      return;
    }
    out = std::move(*value);
  }

  const std::string& error() const { return error_; }

 private:
  const Json& object_;
  std::string path_;
  std::string error_;
};

// Adapts the core's typed readers, which do not know the field's path, to ObjectReader.
template <class T>
auto with_path(Expected<T, std::string> (*read)(const Json&)) {
  return [read](const Json& value, const std::string& path) -> Expected<T, std::string> {
    auto result = read(value);
    if (!result) return Unexpected{at(path, result.error())};
    return result;
  };
}

Expected<void, std::string> expect_object(const Json& value, std::string_view path,
                                          std::string_view record) {
  if (!value.is_object()) {
    return Unexpected{at(path, "invalid type: " + describe_json(value) + ", expected struct " +
                                   std::string(record))};
  }
  return {};
}

// Enumerations are read by their exact strings, in the declared order of `names`.
template <class E, std::size_t N>
Expected<E, std::string> read_enum(const Json& value, const std::string& path,
                                   const std::array<std::string_view, N>& names) {
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) expected += (N == 2) ? " or " : ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  if (N > 2) expected = "one of " + expected;
  if (!value.is_string()) {
    return Unexpected{at(path, "invalid type: " + describe_json(value) + ", expected " + expected)};
  }
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<E>(i);
  }
  return Unexpected{at(path, "unknown variant `" + text + "`, expected " + expected)};
}

constexpr std::array<std::string_view, 2> kProviderNames{"open_ai", "grok"};
constexpr std::array<std::string_view, 3> kPresetNames{"zundamon", "normal", "custom"};
constexpr std::array<std::string_view, 5> kStatusNames{"working", "work", "gaming",
                                                       "watching_video", "idle"};

Expected<Provider, std::string> read_provider(const Json& v, const std::string& path) {
  return read_enum<Provider>(v, path, kProviderNames);
}
Expected<PersonaPreset, std::string> read_preset(const Json& v, const std::string& path) {
  return read_enum<PersonaPreset>(v, path, kPresetNames);
}
Expected<UserStatus, std::string> read_status(const Json& v, const std::string& path) {
  return read_enum<UserStatus>(v, path, kStatusNames);
}

Expected<OpenAiConfig, std::string> read_openai(const Json& value, const std::string& path) {
  if (auto ok = expect_object(value, path, "OpenAiConfig"); !ok) return Unexpected{ok.error()};
  OpenAiConfig out;
  ObjectReader r(value, path);
  const auto str = with_path(&read_string);
  r.field("api_key", true, out.api_key, str);
  r.field("chat_model", true, out.chat_model, str);
  r.field("transcription_model", true, out.transcription_model, str);
  r.field("base_url", true, out.base_url, str);
  if (!r.error().empty()) return Unexpected{r.error()};
  return out;
}

Expected<GrokConfig, std::string> read_grok(const Json& value, const std::string& path) {
  if (auto ok = expect_object(value, path, "GrokConfig"); !ok) return Unexpected{ok.error()};
  GrokConfig out;
  ObjectReader r(value, path);
  const auto str = with_path(&read_string);
  r.field("api_key", true, out.api_key, str);
  r.field("chat_model", true, out.chat_model, str);
  r.field("base_url", true, out.base_url, str);
  if (!r.error().empty()) return Unexpected{r.error()};
  return out;
}

Expected<PersonaConfig, std::string> read_persona(const Json& value, const std::string& path) {
  if (auto ok = expect_object(value, path, "PersonaConfig"); !ok) return Unexpected{ok.error()};
  PersonaConfig out = default_config().persona;
  ObjectReader r(value, path);
  r.field("preset", false, out.preset, &read_preset);
  r.field("custom_text", false, out.custom_text, with_path(&read_string));
  if (!r.error().empty()) return Unexpected{r.error()};
  return out;
}

Expected<ProactiveConfig, std::string> read_proactive(const Json& value, const std::string& path) {
  if (auto ok = expect_object(value, path, "ProactiveConfig"); !ok) return Unexpected{ok.error()};
  ProactiveConfig out = default_config().proactive;
  ObjectReader r(value, path);
  r.field("enabled", false, out.enabled, with_path(&read_bool));
  r.field("interval_minutes", false, out.interval_minutes, with_path(&read_u32));
  r.field("daily_max", false, out.daily_max, with_path(&read_u32));
  if (!r.error().empty()) return Unexpected{r.error()};
  return out;
}

Expected<TtsConfig, std::string> read_tts(const Json& value, const std::string& path) {
  if (auto ok = expect_object(value, path, "TtsConfig"); !ok) return Unexpected{ok.error()};
  TtsConfig out = default_config().tts;
  ObjectReader r(value, path);
  const auto str = with_path(&read_string);
  r.field("engine", false, out.engine, str);
  r.field("base_url", false, out.base_url, str);
  r.field("voice", false, out.voice, str);
  r.field("rate", false, out.rate, with_path(&read_i32));
  if (!r.error().empty()) return Unexpected{r.error()};
  return out;
}

Expected<MemoryConfig, std::string> read_memory(const Json& value, const std::string& path) {
  if (auto ok = expect_object(value, path, "MemoryConfig"); !ok) return Unexpected{ok.error()};
  MemoryConfig out;
  ObjectReader r(value, path);
  r.field("enabled", true, out.enabled, with_path(&read_bool));
  r.field("max_recent_turns", true, out.max_recent_turns, with_path(&read_u64));
  if (!r.error().empty()) return Unexpected{r.error()};
  return out;
}

Expected<ModelServiceConfig, std::string> read_model_service(const Json& value,
                                                             const std::string& path) {
  if (auto ok = expect_object(value, path, "ModelServiceConfig"); !ok) {
    return Unexpected{ok.error()};
  }
  ModelServiceConfig out = default_config().model_service;
  ObjectReader r(value, path);
  const auto str = with_path(&read_string);
  r.field("preset", false, out.preset, str);
  r.field("base_url", false, out.base_url, str);
  r.field("chat_model", false, out.chat_model, str);
  r.field("transcription_model", false, out.transcription_model, str);
  if (!r.error().empty()) return Unexpected{r.error()};
  return out;
}

// ---------------------------------------------------------------------------------------------
// Repair

// ---------------------------------------------------------------------------------------------
// Files

QuilloError io_from(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return QuilloError::from_errno(ec.value());
  }
  return QuilloError::io(ec.message());
}

// The largest configuration file read or written. A real one is a few KB (a long persona text
// included); the bound keeps a link to an endless device from filling memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

// The whole file's bytes, or the errno of the failure: ENODEV for anything but a
// regular file (a FIFO would block the start until a writer came, a device never ends), EFBIG
// beyond kMaxConfigBytes. Opened without blocking, so a FIFO is refused rather than waited on.
Expected<std::string, int> read_all(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Unexpected{errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected{errno};
  if (S_ISDIR(st.st_mode)) return Unexpected{EISDIR};
  if (!S_ISREG(st.st_mode)) return Unexpected{ENODEV};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{errno};
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) return Unexpected{EFBIG};
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The start-up failure for a configuration file that exists but cannot be read. The file is
// left as it is: replacing it by the defaults would lose the user's settings.
QuilloError unreadable_config(const fs::path& path, int err) {
  std::string why;
  switch (err) {
    case ENODEV:
      why = "not a regular file";
      break;
    case EFBIG:
      why = "larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB";
      break;
    default:
      why = QuilloError::from_errno(err).text();
      break;
  }
  return QuilloError::io("設定ファイル " + path.string() + " を読み込めない（" + why +
                         "）ため、読める通常のファイルに直すか別の場所へ移してから Pebblet "
                         "を起動し直してください。");
}

// Follows a chain of symbolic links to the file they finally name, which need not exist yet.
// Replacing that file keeps the user's link in place.
Result<fs::path> resolve_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return fail(io_from(ec));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return fail(QuilloError::from_errno(ELOOP));
}

Status create_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  // The configuration may hold API keys: its folder is private to the user.
  if (const int err = create_private_dirs(parent); err != 0) {
    return fail(QuilloError::from_errno(err));
  }
  return {};
}

// The temporaries of `target` are named "." + its name + ".tmp-" + the six characters that
// mkostemp picks, beside the target.
std::string temporary_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Writes, flushes and renames one locked temporary over the target. On failure the temporary is
// removed again.
Status finish_atomic_write(Fd& fd, const std::string& temporary, const fs::path& target,
                           const fs::path& dir, std::string_view content) {
  auto abandon = [&](int err) {
    ::unlink(temporary.c_str());
    return fail(QuilloError::from_errno(err));
  };
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // Still locked while it is renamed: unlocked, it would look abandoned to a cleaning start-up.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);

  // Make the rename itself durable. Failing here changes nothing visible, so it is not an error.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  // The caller's close of `fd` drops the lock. The data is on disk already, so a failing close
  // loses nothing.
  return {};
}

// Replaces the file's content so that a reader (or a crash, or a kill) sees either the old or the
// new text, never a half-written file: a temporary file beside the target is written, flushed to
// disk and renamed over it. The temporary is private to the user (mkostemp creates it with mode
// 0600, and the rename keeps that mode): it may hold API keys.
//
// The writer holds an exclusive flock on its temporary until the rename. The kernel drops the
// lock when the process ends however it ends, so a temporary nobody holds locked was left by a
// dead writer (remove_stale_temporaries). A lock, unlike a process id in the name, works across
// PID namespaces (sandboxed instances) and cannot be fooled by a reused id.
Status write_atomically(const fs::path& path, std::string_view content) {
  auto target = resolve_links(path);
  if (!target) return fail(target.error());
  const fs::path dir = target->parent_path().empty() ? fs::path(".") : target->parent_path();
  const std::string tmpl = (dir / (temporary_prefix(*target) + "XXXXXX")).string();
  // A cleaning start-up may take and remove a temporary in the moment between its creation and
  // the writer's lock; the writer then sees it unlinked and starts over with a new name.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    std::string temporary = tmpl;
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(QuilloError::from_errno(errno));
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      ::unlink(temporary.c_str());
      return fail(QuilloError::from_errno(err));
    }
    if (st.st_nlink > 0) return finish_atomic_write(fd, temporary, *target, dir, content);
    if (attempt == kAttempts) return fail(QuilloError::from_errno(EAGAIN));
  }
}

// Removes the temporaries that writers of `path` (or of the file its links lead to) left behind
// when they died before their rename: a kill, a crash, a power cut. A live writer, in this
// process or another, holds its temporary locked (write_atomically); one this call can lock
// belongs to nobody. Best effort: a leftover that cannot be removed stays until a later start.
void remove_stale_temporaries(const fs::path& path) {
  auto resolved = resolve_links(path);
  const fs::path target = resolved ? *resolved : path;
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = temporary_prefix(target);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_of(name, prefix)) continue;
    Fd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
    // A writer may have renamed it into place just before it let go of the lock; remove the
    // name only while it still stands for the file that was locked.
    struct stat named {};
    if (::fstatat(dir_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
  }
}

fs::path unreadable_copy_of(const fs::path& path) {
  fs::path keep = path;
  keep += ".unreadable";
  return keep;
}

}  // namespace

QuilloConfig default_config() {
  QuilloConfig cfg;
  cfg.provider = Provider::OpenAi;
  cfg.openai = OpenAiConfig{"", "gpt-4.1-mini", "gpt-4o-mini-transcribe", build::kDefaultProxyUrl};
  cfg.grok = GrokConfig{"", "grok-2-latest", build::kDefaultGrokUrl};
  cfg.persona = PersonaConfig{PersonaPreset::Zundamon, ""};
  cfg.status = UserStatus::Working;
  cfg.proactive = ProactiveConfig{false, 120, 100};
  cfg.gaze_follow_cursor = false;
  cfg.tts = TtsConfig{"voicevox", build::kDefaultVoicevoxUrl, "3", 180};
  cfg.memory = MemoryConfig{true, 12};
  cfg.model_service = ModelServiceConfig{"openai", "https://api.openai.com/v1", "gpt-4.1-mini",
                                         "gpt-4o-mini-transcribe"};
  return cfg;
}

std::string_view to_string(Provider value) {
  return kProviderNames.at(static_cast<std::size_t>(value));
}
std::string_view to_string(PersonaPreset value) {
  return kPresetNames.at(static_cast<std::size_t>(value));
}
std::string_view to_string(UserStatus value) {
  return kStatusNames.at(static_cast<std::size_t>(value));
}

Expected<QuilloConfig, std::string> config_from_json(const Json& value) {
  if (auto ok = expect_object(value, "", "QuilloConfig"); !ok) return Unexpected{ok.error()};
  QuilloConfig out = default_config();
  ObjectReader r(value, "");
  r.field("provider", true, out.provider, &read_provider);
  r.field("openai", true, out.openai, &read_openai);
  r.field("grok", true, out.grok, &read_grok);
  r.field("persona", false, out.persona, &read_persona);
  r.field("status", false, out.status, &read_status);
  r.field("proactive", false, out.proactive, &read_proactive);
  r.field("gaze_follow_cursor", false, out.gaze_follow_cursor, with_path(&read_bool));
  r.field("tts", false, out.tts, &read_tts);
  r.field("memory", true, out.memory, &read_memory);
  r.field("model_service", false, out.model_service, &read_model_service);
  if (!r.error().empty()) return Unexpected{r.error()};
  return out;
}

Result<QuilloConfig> parse_config(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return fail(QuilloError::json(json.error()));
  auto cfg = config_from_json(*json);
  if (!cfg) return fail(QuilloError::json(cfg.error()));
  return std::move(*cfg);
}

Json config_to_json(const QuilloConfig& cfg) {
  Json j = Json::object();
  j["provider"] = to_string(cfg.provider);
  j["openai"] = Json{{"api_key", cfg.openai.api_key},
                     {"chat_model", cfg.openai.chat_model},
                     {"transcription_model", cfg.openai.transcription_model},
                     {"base_url", cfg.openai.base_url}};
  j["grok"] = Json{{"api_key", cfg.grok.api_key},
                   {"chat_model", cfg.grok.chat_model},
                   {"base_url", cfg.grok.base_url}};
  j["persona"] =
      Json{{"preset", to_string(cfg.persona.preset)}, {"custom_text", cfg.persona.custom_text}};
  j["status"] = to_string(cfg.status);
  j["proactive"] = Json{{"enabled", cfg.proactive.enabled},
                        {"interval_minutes", cfg.proactive.interval_minutes},
                        {"daily_max", cfg.proactive.daily_max}};
  j["gaze_follow_cursor"] = cfg.gaze_follow_cursor;
  j["tts"] = Json{{"engine", cfg.tts.engine},
                  {"base_url", cfg.tts.base_url},
                  {"voice", cfg.tts.voice},
                  {"rate", cfg.tts.rate}};
  j["memory"] =
      Json{{"enabled", cfg.memory.enabled}, {"max_recent_turns", cfg.memory.max_recent_turns}};
  j["model_service"] = Json{{"preset", cfg.model_service.preset},
                            {"base_url", cfg.model_service.base_url},
                            {"chat_model", cfg.model_service.chat_model},
                            {"transcription_model", cfg.model_service.transcription_model}};
  return j;
}

Result<std::string> format_config(const QuilloConfig& cfg) {
  auto text = dump_pretty(config_to_json(cfg));
  if (!text) return fail(QuilloError::json(text.error()));
  return std::move(*text);
}

namespace {

// True when `url`, trailing slashes aside, is one of `retired`.
template <std::size_t N>
bool is_retired(std::string_view url, const char* const (&retired)[N]) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::find(std::begin(retired), std::end(retired), url) != std::end(retired);
}

}  // namespace

void repair_config(QuilloConfig& cfg) {
  std::string& url = cfg.openai.base_url;
  // A local development proxy on 8787 left behind in a file is never what a user wants; the test
  // is a plain substring test, so longer ports beginning with 8787 are caught as well. The
  // addresses earlier starts wrote as the default stand for "the default proxy", now the local
  // one on its private socket.
  if (is_blank(url) || url.find("localhost:8787") != std::string::npos ||
      url.find("127.0.0.1:8787") != std::string::npos ||
      is_retired(url, build::kRetiredProxyUrls)) {
    url = build::kDefaultProxyUrl;
  }
  // Likewise the engine addresses earlier starts wrote: the placeholder nothing answered, then
  // the built-in engine's loopback port; both stand for the default engine.
  if (is_retired(cfg.tts.base_url, build::kRetiredVoicevoxUrls)) {
    cfg.tts.base_url = build::kDefaultVoicevoxUrl;
  }
  if (cfg.proactive.interval_minutes <= 4) cfg.proactive.interval_minutes = 120;
  if (cfg.proactive.daily_max == 0 || cfg.proactive.daily_max > 100) cfg.proactive.daily_max = 100;
}

fs::path config_file_in(const fs::path& config_dir) {
  return config_dir / "config.json";
}

Status write_config(const fs::path& path, const QuilloConfig& cfg) {
  if (auto made = create_parent(path); !made) return made;
  auto text = format_config(cfg);
  if (!text) return fail(text.error());
  // What the next start could not read is not written.
  if (text->size() > kMaxConfigBytes) {
    return fail(QuilloError::message("the configuration is larger than " +
                                     std::to_string(kMaxConfigBytes >> 20) + " MiB"));
  }
  return write_atomically(path, *text);
}

// True when only the user can read or write the file at `path`.
bool private_to_user(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

Result<QuilloConfig> load_config(const fs::path& path) {
  remove_stale_temporaries(path);
  remove_stale_temporaries(unreadable_copy_of(path));
  auto bytes = read_all(path);
  // No file (or a file where a folder should be above it) is a first start; a folder in its place
  // is left to the write below, which names it.
  if (!bytes && bytes.error() != ENOENT && bytes.error() != ENOTDIR && bytes.error() != EISDIR) {
    return fail(unreadable_config(path, bytes.error()));
  }
  if (!bytes || !is_valid_utf8(*bytes)) {
    if (auto made = create_parent(path); !made) return fail(made.error());
    // The old content is about to be replaced by the defaults. Keep what could be read, so a
    // file damaged by another program or a bad encoding can still be recovered by hand.
    if (bytes) {
      if (auto kept = write_atomically(unreadable_copy_of(path), *bytes); !kept) {
        return fail(kept.error());
      }
    }
    QuilloConfig defaults = default_config();
    if (auto written = write_config(path, defaults); !written) return fail(written.error());
    return defaults;
  }

  auto cfg = parse_config(*bytes);
  if (!cfg) return cfg;
  repair_config(*cfg);
  // A file already in its repaired form and private is left as it is: most starts find the file
  // as the last save left it, and rewriting it would cost a synchronous write and two syncs.
  if (auto text = format_config(*cfg); text && *text == *bytes && private_to_user(path)) {
    return cfg;
  }
  if (auto written = write_config(path, *cfg); !written) return fail(written.error());
  return cfg;
}

}  // namespace pebblet
