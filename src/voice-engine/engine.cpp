/*
 * Turns the parts of a VOICEVOX-style request into replies, or into a checked SynthesisJob that a
 * worker later renders. /audio_query checks the speaker and text and returns an AudioQuery whose
 * "pebblet_text" carries the text, since /synthesis receives only that JSON. prepare_synthesis
 * re-checks the text, reads each optional number within its range and turns speed, pitch and
 * intonation into JtalkSettings. synthesize_wav splits the text into pieces, synthesises each one
 * and joins them, then applies volume, padding, resampling and WAV encoding. Input errors stay
 * ApiError values (422 unless noted) until error_reply turns them into a JSON body.
 */
#include "voice-engine/engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "build_settings.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace pebblet::voice_engine {

namespace {

constexpr int kRecordedFramePeriod = 240;  // the voice's 5 ms frames at 48 kHz
// One range for both speedScale in /synthesis and the `speed` of prepare_speech, so a one-shot
// speech accepts exactly what the HTTP interface does.
constexpr double kMinSpeed = 0.5;
constexpr double kMaxSpeed = 2.0;

// Compact JSON; every JSON reply, errors included, goes through here.
Reply json_reply(int status, const Json& value) {
  return Reply{status, "application/json", dump_compact(value)};
}

// Every content check on the request uses 422; only size limits (413) and timing (503, 504)
// differ.
ApiError invalid(std::string detail) {
  return ApiError{422, std::move(detail)};
}

// Tabs and line breaks are ordinary in a chat reply and become spaces (Open JTalk reads only the
// first line of its input); any other control character is refused.
Expected<std::string, ApiError> checked_text(const std::optional<std::string>& raw,
                                             std::size_t max_chars) {
  if (!raw) return Unexpected{invalid("missing text")};
  if (!is_valid_utf8(*raw)) return Unexpected{invalid("text is not valid UTF-8")};
  std::string text;
  text.reserve(raw->size());
  // Counts scalar values, not bytes, and includes the characters later trimmed, so the limit
  // applies to the text as sent.
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < raw->size()) {
    const std::size_t start = i;
    const char32_t c = *next_scalar(*raw, i);
    ++chars;
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      text.push_back(' ');
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return Unexpected{invalid("text contains control characters")};
    } else {
      // Copies the scalar's own bytes, from `start` to the advanced `i`, unchanged.
      text.append(*raw, start, i - start);
    }
  }
  // Tested only after the whole scan, so a long text that also holds a control character reports
  // the control character.
  if (chars > max_chars) {
    return Unexpected{invalid("text is longer than " + std::to_string(max_chars) + " characters")};
  }
  // A text of only line breaks, such as "\n\t", has become spaces by now and is refused here as
  // empty.
  if (is_blank(text)) return Unexpected{invalid("text is empty")};
  return std::string(trim_white_space(text));
}

Expected<VoiceStyle, ApiError> style_with_id(int id) {
  auto style = find_voice_style(id);
  if (!style) return Unexpected{invalid("no style with id " + std::to_string(id))};
  return *style;
}

Expected<VoiceStyle, ApiError> checked_style(const std::optional<std::string>& speaker) {
  if (!speaker) return Unexpected{invalid("missing speaker")};
  int id = 0;
  const char* end = speaker->data() + speaker->size();
  // from_chars takes a leading minus but no plus sign or space, and `ptr != end` refuses trailing
  // bytes such as "3a"; a number too large for int sets ec.
  const auto [ptr, ec] = std::from_chars(speaker->data(), end, id);
  if (speaker->empty() || ec != std::errc{} || ptr != end) {
    return Unexpected{invalid("speaker must be a style id (an integer)")};
  }
  return style_with_id(id);
}

// Open JTalk's settings for a style spoken at `speed` (speedScale), with VOICEVOX's pitchScale and
// intonationScale.
JtalkSettings jtalk_settings(const VoiceStyle& style, double speed, double pitch,
                             double intonation) {
  JtalkSettings s;
  // VOICEVOX adds pitchScale to the natural logarithm of F0: a factor of e^pitchScale, which is
  // 12 / ln 2 half-tones per unit.
  s.half_tones = style.half_tones + pitch * 12.0 / std::numbers::ln2;
  s.all_pass = style.all_pass;
  s.intonation = style.intonation * intonation;
  // Open JTalk's -r mostly shortens pauses (the words were only 6-9 % faster at 1.5); a shorter
  // frame period shortens every phoneme alike and keeps the pitch.
  s.frame_period = std::clamp(
      static_cast<int>(std::lround(kRecordedFramePeriod / (speed * style.speed))), 60, 960);
  // Worked example: speed 1.5 with a style speed of 1.0 gives 240 / 1.5 = 160 samples per frame,
  // and pitch 0.5 adds 0.5 × 12 / 0.693 ≈ 8.66 half-tones; the clamp keeps frame periods within
  // 60..960.
  return s;
}

// A number field of the query within [min, max]; `fallback` when the client left it out.
Expected<double, ApiError> number_field(const Json& query, const char* key, double fallback,
                                        double min, double max) {
  const auto it = query.find(key);
  if (it == query.end()) return fallback;
  if (!it->is_number()) {
    return Unexpected{invalid(std::string(key) + " must be a number, not " + describe_json(*it))};
  }
  const double v = it->get<double>();
  // A value of exactly min or max is accepted; infinities are refused.
  if (!std::isfinite(v) || v < min || v > max) {
    char range[64];
    // %g prints the bounds without trailing zeros, e.g. "0.5..2".
    std::snprintf(range, sizeof range, "%g..%g", min, max);
    return Unexpected{invalid(std::string(key) + " must be within " + range)};
  }
  return v;
}

}  // namespace

Reply error_reply(const ApiError& error) {
  Json body = Json::object();
  body["detail"] = error.detail;
  return json_reply(error.status, body);
}

Reply version_reply() {
  return json_reply(200, Json(build::kVersion));
}

Reply speakers_reply() {
  Json speakers = Json::array();
  for (const VoiceStyle& style : voice_styles()) {
    char uuid[40];
    // Our own stable identifiers: one character per style, the id in the last group.
    std::snprintf(uuid, sizeof uuid, "9e5b1c3a-7f2d-4e61-8a0c-%012d", style.id);
    Json s = Json::object();
    s["name"] = "ノーマル";
    s["id"] = style.id;
    s["type"] = "talk";
    Json speaker = Json::object();
    speaker["name"] = std::string(style.name);
    speaker["speaker_uuid"] = uuid;
    speaker["styles"] = Json::array({s});
    speaker["version"] = build::kVersion;
    speaker["supported_features"] = Json{{"permitted_synthesis_morphing", "NOTHING"}};
    speakers.push_back(std::move(speaker));
  }
  return json_reply(200, speakers);
}

Reply audio_query_reply(const std::optional<std::string>& text,
                        const std::optional<std::string>& speaker) {
  // The speaker is checked before the text, so a request wrong in both reports the speaker.
  auto style = checked_style(speaker);
  if (!style) return error_reply(style.error());
  auto checked = checked_text(text, kMaxTextChars);
  if (!checked) return error_reply(checked.error());
  Json q = Json::object();
  // Open JTalk's own analysis is not exposed by its command-line program; the list stays empty
  // and synthesis reads the text instead.
  q["accent_phrases"] = Json::array();
  // These defaults equal the fallbacks prepare_synthesis uses when a field is absent.
  q["speedScale"] = 1.0;
  q["pitchScale"] = 0.0;
  q["intonationScale"] = 1.0;
  q["volumeScale"] = 1.0;
  q["prePhonemeLength"] = 0.1;
  q["postPhonemeLength"] = 0.1;
  q["outputSamplingRate"] = 24000;
  q["outputStereo"] = false;
  q["kana"] = *checked;
  // prepare_synthesis reads only this field; "kana" is never read back.
  q["pebblet_text"] = *checked;
  return json_reply(200, q);
}

Expected<SynthesisJob, ApiError> prepare_synthesis(const std::optional<std::string>& speaker,
                                                   std::string_view body) {
  auto style = checked_style(speaker);
  if (!style) return Unexpected{style.error()};
  // The body is checked against the limit here as well, not just by the caller.
  if (body.size() > kMaxBodyBytes) {
    return Unexpected{
        ApiError{413, "request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes"}};
  }
  auto parsed = parse_json_strict(body);
  if (!parsed) return Unexpected{invalid("request body is not valid JSON: " + parsed.error())};
  const Json& q = *parsed;
  if (!q.is_object()) return Unexpected{invalid("the AudioQuery must be a JSON object")};

  const auto text_it = q.find("pebblet_text");
  if (text_it == q.end() || !text_it->is_string()) {
    return Unexpected{
        invalid("the AudioQuery has no pebblet_text string: make it with this engine's "
                "/audio_query")};
  }
  // The text is checked again, since a client may have edited the query between the two calls.
  auto text = checked_text(text_it->get<std::string>(), kMaxTextChars);
  if (!text) return Unexpected{text.error()};

  auto speed = number_field(q, "speedScale", 1.0, kMinSpeed, kMaxSpeed);
  auto pitch = number_field(q, "pitchScale", 0.0, -0.5, 0.5);
  auto intonation = number_field(q, "intonationScale", 1.0, 0.0, 2.0);
  auto volume = number_field(q, "volumeScale", 1.0, 0.0, 2.0);
  auto pre = number_field(q, "prePhonemeLength", 0.1, 0.0, 3.0);
  auto post = number_field(q, "postPhonemeLength", 0.1, 0.0, 3.0);
  // Every field is read first; the first failure in this order (speed, pitch, intonation, volume,
  // pre, post) is the one reported.
  for (auto* field : {&speed, &pitch, &intonation, &volume, &pre, &post}) {
    if (!*field) return Unexpected{field->error()};
  }

  int rate = 24000;
  if (const auto it = q.find("outputSamplingRate"); it != q.end()) {
    auto read = read_i32(*it);
    // A missing field keeps 24000; a present one must be an integer in 8000..48000.
    if (!read || *read < 8000 || *read > 48000) {
      return Unexpected{invalid("outputSamplingRate must be an integer within 8000..48000")};
    }
    rate = *read;
  }
  bool stereo = false;
  if (const auto it = q.find("outputStereo"); it != q.end()) {
    auto read = read_bool(*it);
    if (!read) return Unexpected{invalid("outputStereo must be true or false")};
    stereo = *read;
  }

  SynthesisJob job;
  job.text = std::move(*text);
  job.jtalk = jtalk_settings(*style, *speed, *pitch, *intonation);
  job.volume = *volume;
  job.pre_silence_s = *pre;
  job.post_silence_s = *post;
  job.sampling_rate = rate;
  job.stereo = stereo;
  return job;
}

Expected<SynthesisJob, ApiError> prepare_speech(std::string_view text, int style_id, double speed,
                                                std::size_t max_chars) {
  // Checked in the order style, speed, text.
  auto style = style_with_id(style_id);
  if (!style) return Unexpected{style.error()};
  if (!std::isfinite(speed) || speed < kMinSpeed || speed > kMaxSpeed) {
    char range[64];
    std::snprintf(range, sizeof range, "%g..%g", kMinSpeed, kMaxSpeed);
    return Unexpected{invalid(std::string("speed must be within ") + range)};
  }
  auto checked = checked_text(std::string(text), max_chars);
  if (!checked) return Unexpected{checked.error()};
  // Volume, silences, rate and channels keep the SynthesisJob member defaults.
  SynthesisJob job;  // /synthesis's defaults otherwise
  job.text = std::move(*checked);
  job.jtalk = jtalk_settings(*style, speed, 0.0, 1.0);
  return job;
}

std::vector<std::string> split_for_synthesis(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string> pieces;
  auto keep = [&pieces](std::string_view piece) {
    if (!is_blank(piece)) pieces.emplace_back(trim_white_space(piece));
  };
  // Worked example with max_bytes 10: "あい。うえおか" cuts after "。" at byte 9, and the remaining 12
  // bytes, which hold no boundary, cut at `last` = 9, giving "あい。", "うえお" and "か".
  while (text.size() > max_bytes) {
    std::size_t sentence_end = 0;
    std::size_t soft_end = 0;
    std::size_t last = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      const auto c = next_scalar(text, i);
      // The loop stops before recording a scalar that would cross the limit, so a cut never falls
      // inside a multibyte character.
      if (i > max_bytes) break;
      last = i;
      if (!c) continue;
      if (*c == U'。' || *c == U'！' || *c == U'？' || *c == U'!' || *c == U'?' || *c == U'.') {
        sentence_end = i;
      } else if (*c == U'、' || *c == U'，' || *c == U',' || is_white_space(*c)) {
        soft_end = i;
      }
    }
    // A sentence end wins over a comma or space, which wins over the last whole character that
    // fits.
    const std::size_t cut = sentence_end > 0 ? sentence_end : soft_end > 0 ? soft_end : last;
    // The boundary character stays at the end of the piece it closes.
    keep(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  keep(text);
  return pieces;
}

Expected<std::string, SynthesisError> synthesize_wav(const Synthesizer& synthesizer,
                                                     const SynthesisJob& job, Deadline deadline) {
  Pcm speech;
  // kMaxLineBytes bounds each piece passed to the synthesizer.
  for (const std::string& piece : split_for_synthesis(job.text, kMaxLineBytes)) {
    auto part = synthesizer.synthesize(piece, job.jtalk, deadline);
    if (!part) return Unexpected{part.error()};
    // Open JTalk pads every run with its own silence; the client's pre/post lengths replace it.
    trim_silence(*part, 64, 0.02);
    // The first piece's rate becomes the output's; the later pieces are appended without
    // conversion.
    if (speech.sample_rate == 0) speech.sample_rate = part->sample_rate;
    // Nothing is added before the first piece; each later piece gets 0.15 s of silence in front.
    if (!speech.samples.empty()) pad_silence(speech, 0.0, 0.15);  // the pause between pieces
    speech.samples.insert(speech.samples.end(), part->samples.begin(), part->samples.end());
  }
  // When every piece was blank, `speech` stays empty, and a rate is set so that resampling and
  // encoding still get one.
  if (speech.sample_rate == 0) speech.sample_rate = 48000;
  // Volume is applied before padding and resampling, which run last.
  scale_volume(speech, job.volume);
  pad_silence(speech, job.pre_silence_s, job.post_silence_s);
  return encode_wav(resample(speech, job.sampling_rate), job.stereo);
}

Reply synthesize_reply(const Synthesizer& synthesizer, const SynthesisJob& job, Deadline deadline) {
  auto wav = synthesize_wav(synthesizer, job, deadline);
  if (!wav) {
    return error_reply(
        ApiError{wav.error().timed_out ? 504 : 500, "synthesis failed: " + wav.error().text});
  }
  return Reply{200, "audio/wav", std::move(*wav)};
}

}  // namespace pebblet::voice_engine
