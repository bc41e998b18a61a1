#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace pebblet {

enum class Provider { OpenAi, Grok };
enum class PersonaPreset { Zundamon, Normal, Custom };
enum class UserStatus { Working, Work, Gaming, WatchingVideo, Idle };

struct OpenAiConfig {
  std::string api_key;
  std::string chat_model;
  std::string transcription_model;
  std::string base_url;
  friend bool operator==(const OpenAiConfig&, const OpenAiConfig&) = default;
};

struct GrokConfig {
  std::string api_key;
  std::string chat_model;
  std::string base_url;
  friend bool operator==(const GrokConfig&, const GrokConfig&) = default;
};

struct PersonaConfig {
  PersonaPreset preset = PersonaPreset::Zundamon;
  std::string custom_text;
  friend bool operator==(const PersonaConfig&, const PersonaConfig&) = default;
};

struct ProactiveConfig {
  bool enabled = false;
  std::uint32_t interval_minutes = 120;
  std::uint32_t daily_max = 100;
  friend bool operator==(const ProactiveConfig&, const ProactiveConfig&) = default;
};

struct TtsConfig {
  std::string engine;
  std::string base_url;
  std::string voice;
  std::int32_t rate = 180;
  friend bool operator==(const TtsConfig&, const TtsConfig&) = default;
};

struct MemoryConfig {
  bool enabled = true;
  std::uint64_t max_recent_turns = 12;
  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

// The OpenAI-compatible model service that the desktop's own local proxy relays to. Its API key is
// not here: it lives in the Secret Service (see chat/model_service.hpp). `preset` names the
// choice the settings offer ("openai", "ollama", "llama_cpp", "lm_studio", "custom"); it is kept
// as text so that a preset of a newer version never stops an older one from starting.
struct ModelServiceConfig {
  std::string preset;
  std::string base_url;
  std::string chat_model;
  std::string transcription_model;
  friend bool operator==(const ModelServiceConfig&, const ModelServiceConfig&) = default;
};

// The whole user configuration; also one JSON document shared with the page.
struct QuilloConfig {
  Provider provider = Provider::OpenAi;
  OpenAiConfig openai;
  GrokConfig grok;
  PersonaConfig persona;
  UserStatus status = UserStatus::Working;
  ProactiveConfig proactive;
  bool gaze_follow_cursor = false;
  TtsConfig tts;
  MemoryConfig memory;
  ModelServiceConfig model_service;
  friend bool operator==(const QuilloConfig&, const QuilloConfig&) = default;
};

// The host defaults, with the service addresses of the build settings.
QuilloConfig default_config();

std::string_view to_string(Provider value);
std::string_view to_string(PersonaPreset value);
std::string_view to_string(UserStatus value);

// Reads a record from parsed JSON by the reading rules: unknown keys ignored, a present key holds
// its type (null is a wrong type), integers in range, enumerations by their exact strings, missing
// keys take their defaults or fail where the record requires them. The error names the field.
Expected<QuilloConfig, std::string> config_from_json(const Json& value);
// Parses a JSON text (duplicate keys refused) and reads it as above.
Result<QuilloConfig> parse_config(std::string_view text);
// Every key, in the declared order.
Json config_to_json(const QuilloConfig& cfg);
// The pretty file form (two spaces, no trailing newline); fails with Json on invalid UTF-8.
Result<std::string> format_config(const QuilloConfig& cfg);

// The start-up repairs: blank or local-8787 chat proxy URL, the retired proxy and VOICEVOX
// placeholder addresses, too short interval, daily maximum 0 or above 100.
void repair_config(QuilloConfig& cfg);

// `config.json` inside the given per-user configuration directory.
std::filesystem::path config_file_in(const std::filesystem::path& config_dir);

// Start-up loading: remove the temporaries that killed writers left beside the file, read, or
// create with defaults (keeping unreadable old bytes beside the file), parse, repair, and write
// back unless the file already holds exactly the repaired pretty form and is private to the user.
// The result is the configuration in force.
Result<QuilloConfig> load_config(const std::filesystem::path& path);
// Writes the pretty form, creating missing directories. The file is replaced atomically: after a
// crash or kill at any moment it holds the old or the new record, never a mix. The temporary
// beside it (".config.json.tmp-XXXXXX") is private to the user and locked by the writer while
// it lives, so a later start can tell a dead writer's leftover from a live writer's file.
Status write_config(const std::filesystem::path& path, const QuilloConfig& cfg);

}  // namespace pebblet
