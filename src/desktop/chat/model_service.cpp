/*
 * Decides which OpenAI-compatible model service the local proxy uses, and checks that it answers.
 * The environment is read first through an EnvLookup; only when no upstream variable is set does
 * upstream_in_force read the key from the vault and join it with the settings. A blank key is
 * treated as no key, both when stored and when read. check_upstream sends the one-token request
 * built by check_call and turns the answer into an UpstreamCheck, using classify_refusal for
 * answers outside 2xx and logging each failure to standard error.
 */
#include "chat/model_service.hpp"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "account/credentials.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

// The proxy's own defaults for OPENAI_API_KEY alone (see the proxy's settings).
constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
constexpr std::string_view kOpenAiChatModel = "gpt-4.1-mini";
constexpr std::string_view kOpenAiTranscriptionModel = "gpt-4o-mini-transcribe";

// The variables upstream_in_environment scans: any one of them set and not empty switches the
// settings off entirely.
constexpr const char* kUpstreamVariables[] = {
    "OPENAI_API_KEY", "PEBBLET_UPSTREAM_BASE_URL", "PEBBLET_UPSTREAM_API_KEY",
    "PEBBLET_UPSTREAM_CHAT_MODEL", "PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL"};

// Trims white space, then trailing slashes, so that a single "/chat/completions" can be appended.
std::string trimmed_url(std::string_view url) {
  return without_trailing_slashes(std::string(trim_white_space(url)));
}

// Case-insensitive search over the first 4096 bytes only; only ASCII letters are folded, so `word`
// must be lowercase ASCII.
bool mentions(std::string_view body, std::string_view word) {
  std::string lower(body.substr(0, 4096));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(word) != std::string::npos;
}

// Built outside the coroutine: GCC 12 destroys braced temporaries in a coroutine body twice.
HttpRequest check_call(const ModelUpstream& upstream) {
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = "こんにちは";
  Json body = Json::object();
  body["model"] = upstream.chat_model;
  body["messages"] = Json::array({message});
  // One token keeps the answer as small as possible; a service refusing this parameter by name is
  // still read as Ok by classify_refusal.
  body["max_tokens"] = 1;
  HttpRequest call;
  // No "/v1" is added here, unlike the chat call: the base URL must already carry it, as
  // kOpenAiBase does.
  call.url = upstream.base_url + "/chat/completions";
  call.body = JsonBody{dump_compact(body)};
  // Without a key, no Authorization header is sent, for services that need none.
  if (!is_blank(upstream.api_key)) call.auth = BearerAuth{upstream.api_key};
  call.limits = kAccountLimits;
  return call;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // Unset and non-UTF-8 values both read as unset, so a garbled variable neither counts as set
    // nor reaches a header.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

bool upstream_in_environment(const EnvLookup& env) {
  for (const char* name : kUpstreamVariables) {
    if (auto v = env(name); v && !v->empty()) return true;
  }
  return false;
}

std::optional<ModelUpstream> environment_upstream(const EnvLookup& env) {
  if (!upstream_in_environment(env)) return std::nullopt;
  const auto get = [&env](const char* name) { return env(name).value_or(""); };
  // The URL is trimmed; the other three values are taken as they are.
  ModelUpstream up{trimmed_url(get("PEBBLET_UPSTREAM_BASE_URL")), get("PEBBLET_UPSTREAM_API_KEY"),
                   get("PEBBLET_UPSTREAM_CHAT_MODEL"), get("PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL")};
  // Only OPENAI_API_KEY can supply a missing URL; with, say, only PEBBLET_UPSTREAM_CHAT_MODEL set,
  // this returns nullopt although the environment counts as naming a service.
  if (up.base_url.empty()) {
    const std::string openai_key = get("OPENAI_API_KEY");
    if (openai_key.empty()) return std::nullopt;
    up.base_url = kOpenAiBase;
    // An explicit PEBBLET_UPSTREAM_API_KEY wins over OPENAI_API_KEY.
    if (up.api_key.empty()) up.api_key = openai_key;
  }
  // The default models apply only when the URL equals kOpenAiBase exactly, whether it was given or
  // defaulted.
  if (up.base_url == kOpenAiBase) {
    if (up.chat_model.empty()) up.chat_model = kOpenAiChatModel;
    if (up.transcription_model.empty()) up.transcription_model = kOpenAiTranscriptionModel;
  }
  return up;
}

Result<std::optional<std::string>> read_model_service_key(Vault& vault) {
  auto text = vault.read(kModelServiceKeyItem);
  if (!text) return fail(keyring_failure(text.error()));
  // A missing item and a blank one both read as no key.
  if (!*text || is_blank(**text)) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(**text)};
}

Status write_model_service_key(Vault& vault, std::string_view key) {
  if (is_blank(key)) {
    if (auto erased = vault.erase(kModelServiceKeyItem); !erased) {
      return fail(keyring_failure(erased.error()));
    }
    return {};
  }
  // A key travels in an HTTP header: line breaks or other controls could never be sent intact.
  if (!is_valid_utf8(key)) return fail(QuilloError::plain("the API key is not valid UTF-8 text"));
  // Bytes of 0x80 and above belong to UTF-8 sequences and pass; tab is refused like any other
  // control.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) {
      return fail(
          QuilloError::plain("the API key holds a line break or another control character"));
    }
  }
  if (auto written = vault.write(kModelServiceKeyItem, key); !written) {
    return fail(keyring_failure(written.error()));
  }
  return {};
}

std::optional<ModelUpstream> settings_upstream(const ModelServiceConfig& settings,
                                               std::optional<std::string> key) {
  ModelUpstream up{trimmed_url(settings.base_url), std::move(key).value_or(""), settings.chat_model,
                   settings.transcription_model};
  if (up.base_url.empty() || is_blank(up.chat_model)) return std::nullopt;
  if (!up.base_url.starts_with("http://") && !up.base_url.starts_with("https://")) {
    return std::nullopt;
  }
  // Only the "openai" preset requires a key; other presets may run without one.
  if (settings.preset == "openai" && is_blank(up.api_key)) return std::nullopt;
  // The proxy relays transcriptions too; without a model of their own they use the chat's name,
  // which a service that cannot transcribe refuses with its own words.
  if (is_blank(up.transcription_model)) up.transcription_model = up.chat_model;
  return up;
}

Result<std::optional<ModelUpstream>> upstream_in_force(const ModelServiceConfig& settings,
                                                       Vault& vault, const EnvLookup& env) {
  // The environment wins even when it yields nullopt, and the vault is then not read at all.
  if (upstream_in_environment(env)) return environment_upstream(env);
  auto key = read_model_service_key(vault);
  if (!key) return fail(std::move(key).error());
  return settings_upstream(settings, std::move(*key));
}

std::string_view to_string(UpstreamCheck check) {
  switch (check) {
    case UpstreamCheck::Ok:
      return "ok";
    case UpstreamCheck::NotSet:
      return "not_set";
    case UpstreamCheck::Unreachable:
      return "unreachable";
    case UpstreamCheck::KeyRefused:
      return "key_refused";
    case UpstreamCheck::ModelUnknown:
      return "model_unknown";
    // Failed falls through to the final return, which also covers any value outside the enum.
    case UpstreamCheck::Failed:
      break;
  }
  return "failed";
}

UpstreamCheck classify_refusal(long status, std::string_view body) {
  if (status == 401 || status == 403) return UpstreamCheck::KeyRefused;
  if (status == 404) return UpstreamCheck::ModelUnknown;
  // "max_tokens" is tested first, so a 400 whose body mentions both words gives Ok.
  if (status == 400 || status == 422) {
    // Models that take `max_completion_tokens` refuse `max_tokens` by name: the key and the model
    // were accepted before that, which is all the check asks.
    if (mentions(body, "max_tokens")) return UpstreamCheck::Ok;
    if (mentions(body, "model")) return UpstreamCheck::ModelUnknown;
  }
  return UpstreamCheck::Failed;
}

Task<UpstreamCheckResult> check_upstream(const HttpClient& http, ModelUpstream upstream) {
  // `upstream` is taken by value, so it lives in the coroutine frame and is still there for the
  // log lines after the await.
  HttpRequest call = check_call(upstream);
  auto answer = co_await http.send(std::move(call));
  if (!answer) {
    std::cerr << "pebblet: the model service at " << upstream.base_url
              << " could not be reached: " << answer.error().display() << '\n';
    co_return UpstreamCheckResult{UpstreamCheck::Unreachable, std::nullopt};
  }
  // The status is kept for an Ok answer as well.
  if (answer->success()) co_return UpstreamCheckResult{UpstreamCheck::Ok, answer->status};
  const UpstreamCheck kind = classify_refusal(answer->status, answer->text());
  std::cerr << "pebblet: the model service at " << upstream.base_url
            << " refused the check: " << refused(*answer).display() << '\n';
  co_return UpstreamCheckResult{kind, answer->status};
}

}  // namespace pebblet
