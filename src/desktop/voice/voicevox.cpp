#include "voice/voicevox.hpp"

#include <cmath>
#include <utility>

#include "core/base64.hpp"
#include "voice/tts.hpp"

namespace pebblet {

namespace {

struct MoodShift {
  double speed;
  double pitch;
  double intonation;
  double volume;
};

std::optional<MoodShift> mood_shift(const std::string& mood) {
  if (mood == "happy" || mood == "joy" || mood == "fun") return MoodShift{0.10, 0.08, 0.20, 0.10};
  if (mood == "angry") return MoodShift{0.20, 0.05, 0.25, 0.15};
  if (mood == "sad") return MoodShift{-0.15, -0.06, -0.15, -0.05};
  if (mood == "surprised") return MoodShift{0.12, 0.12, 0.30, 0.05};
  if (mood == "confused") return MoodShift{-0.05, -0.02, -0.05, -0.05};
  return std::nullopt;
}

// The standard reason phrases (RFC 9110 and the IANA registry).
const char* reason_phrase(long status) {
  struct Reason {
    long code;
    const char* phrase;
  };
  static constexpr Reason kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& r : kReasons) {
    if (r.code == status) return r.phrase;
  }
  return nullptr;
}

}  // namespace

Json tts_audio_to_json(const TtsAudio& audio) {
  Json out = Json::object();
  out["audio_base64"] = audio.audio_base64;
  out["mime_type"] = audio.mime_type;
  return out;
}

void adjust_voicevox_field(Json& query, std::string_view field, double delta, double min,
                           double max) {
  if (!query.is_object()) return;
  double current = 1.0;
  if (auto it = query.find(field); it != query.end() && it->is_number()) {
    current = it->get<double>();
  }
  double value = current + delta;
  if (!std::isnan(min) && value < min) value = min;
  if (!std::isnan(max) && value > max) value = max;
  query[std::string(field)] = value;
}

void apply_voicevox_emotion(Json& query, const std::optional<std::string>& emotion) {
  if (!emotion) return;
  const auto shift = mood_shift(lowercase_emotion(*emotion));
  if (!shift) return;
  adjust_voicevox_field(query, "speedScale", shift->speed, 0.5, 2.0);
  adjust_voicevox_field(query, "pitchScale", shift->pitch, -0.15, 0.15);
  adjust_voicevox_field(query, "intonationScale", shift->intonation, 0.5, 2.0);
  adjust_voicevox_field(query, "volumeScale", shift->volume, 0.0, 2.0);
}

std::string status_with_reason(long status) {
  const char* reason = reason_phrase(status);
  return reason == nullptr ? std::to_string(status) : std::to_string(status) + " " + reason;
}

namespace {

// The engine takes the text and speaker as URL query parameters of a POST without a body. The
// requests are built by plain functions: GCC 12 destroys braced temporaries in a coroutine body
// twice.
HttpRequest audio_query_call(const std::string& base, const std::string& text,
                             const std::string& speaker) {
  return HttpRequest{.url = base + "/audio_query",
                     .query = {{"text", text}, {"speaker", speaker}},
                     .body = NoBody{},
                     .auth = {},
                     .limits = kVoicevoxQueryLimits};
}

HttpRequest synthesis_call(const std::string& base, const std::string& speaker, const Json& query) {
  return HttpRequest{.url = base + "/synthesis",
                     .query = {{"speaker", speaker}},
                     .body = JsonBody{dump_compact(query)},
                     .auth = {},
                     .limits = kVoicevoxSynthesisLimits};
}

}  // namespace

Task<Result<std::string>> voicevox_wav(const HttpClient& http, TtsConfig tts, std::string text,
                                       std::optional<std::string> emotion) {
  const std::string base = without_trailing_slashes(tts.base_url);

  HttpRequest ask = audio_query_call(base, text, tts.voice);
  auto asked = co_await http.send(std::move(ask));
  if (!asked) co_return fail(QuilloError::plain(asked.error().text()));
  if (!asked->success()) {
    co_return fail(QuilloError::plain(
        "voicevox audio_query failed: " + status_with_reason(asked->status) + " " + asked->text()));
  }
  // Any JSON value is accepted: the query belongs to the engine, only four fields are ours.
  auto parsed = parse_json_strict(asked->body);
  if (!parsed) co_return fail(QuilloError::json(std::move(parsed).error()));
  Json query = std::move(*parsed);
  apply_voicevox_emotion(query, emotion);

  HttpRequest make = synthesis_call(base, tts.voice, query);
  auto made = co_await http.send(std::move(make));
  if (!made) co_return fail(QuilloError::plain(made.error().text()));
  if (!made->success()) {
    co_return fail(QuilloError::plain(
        "voicevox synthesis failed: " + status_with_reason(made->status) + " " + made->text()));
  }
  co_return std::move(made->body);
}

Task<Result<TtsAudio>> generate_tts_audio_with(QuilloConfig cfg, const HttpClient& http,
                                               const SpeechProgram& system,
                                               std::filesystem::path cache_dir, std::string text,
                                               std::optional<std::string> emotion) {
  // The system voice is local work on a thread of its own; only the engine is awaited. (An if,
  // not a conditional expression: GCC 12 mishandles a co_await inside one.)
  Result<std::string> wav = fail(QuilloError::plain("no speech"));
  if (cfg.tts.engine == "voicevox") {
    wav = co_await voicevox_wav(http, cfg.tts, text, emotion);
  } else {
    wav = system_voice_wav(system, cache_dir, text, cfg.tts.voice,
                           adjusted_say_rate(cfg.tts.rate, emotion));
  }
  if (!wav) co_return fail(std::move(wav).error());
  co_return TtsAudio{base64_encode(*wav), "audio/wav"};
}

}  // namespace pebblet
