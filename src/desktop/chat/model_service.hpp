#pragma once

// The OpenAI-compatible model service behind the desktop's own local proxy: where it is and which
// models it serves come from the settings (ModelServiceConfig), its key from the Secret Service
// (service "pebblet", account "model_service_api_key"), unless the environment names a service
// (OPENAI_API_KEY, PEBBLET_UPSTREAM_*), which then wins, as it does for the proxy itself.
// Also the check behind the settings' "接続を確認" button.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "net/http.hpp"
#include "platform/vault.hpp"

namespace pebblet {

inline constexpr SecretKey kModelServiceKeyItem{"pebblet", "model_service_api_key"};

struct ModelUpstream {
  std::string base_url;  // without trailing "/"
  std::string api_key;   // secret; empty for a service that wants none
  std::string chat_model;
  std::string transcription_model;
  friend bool operator==(const ModelUpstream&, const ModelUpstream&) = default;
};

// One environment variable, nullopt when unset; tests give their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// True when OPENAI_API_KEY or any PEBBLET_UPSTREAM_* variable is set and not empty: the local
// proxy inherits them and the settings are not used.
bool upstream_in_environment(const EnvLookup& env);

// The service the environment names, read as the proxy reads it (PEBBLET_UPSTREAM_*; OpenAI with
// its usual models when only OPENAI_API_KEY is set); nullopt when it names none.
std::optional<ModelUpstream> environment_upstream(const EnvLookup& env);

// The stored key; nullopt when none is stored.
Result<std::optional<std::string>> read_model_service_key(Vault& vault);
// Stores the key; an empty (or blank) key removes the item.
Status write_model_service_key(Vault& vault, std::string_view key);

// The service of the settings with `key`; nullopt while it is not set: a blank address or chat
// model, or the OpenAI preset without a key.
std::optional<ModelUpstream> settings_upstream(const ModelServiceConfig& settings,
                                               std::optional<std::string> key);

// The service in force: the environment's when it names one, else the settings'.
Result<std::optional<ModelUpstream>> upstream_in_force(const ModelServiceConfig& settings,
                                                       Vault& vault, const EnvLookup& env);

enum class UpstreamCheck { Ok, NotSet, Unreachable, KeyRefused, ModelUnknown, Failed };
// "ok", "not_set", "unreachable", "key_refused", "model_unknown", "failed".
std::string_view to_string(UpstreamCheck check);

// What a refused answer to a model request means: 401 and 403 a refused key, 404 an unknown model
// (OpenAI and Ollama answer so), a 400 or 422 that speaks of the model likewise, else a failure.
UpstreamCheck classify_refusal(long status, std::string_view body);

struct UpstreamCheckResult {
  UpstreamCheck kind = UpstreamCheck::Failed;
  std::optional<long> status;  // of the answer that decided, when there was one
};

// Makes the smallest chat request (one token of answer) to the service with its chat model: an
// address that cannot be reached, a refused key and an unknown model each show there. What went
// wrong is written on standard error (never the key).
Task<UpstreamCheckResult> check_upstream(const HttpClient& http, ModelUpstream upstream);

}  // namespace pebblet
