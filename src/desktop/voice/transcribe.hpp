#pragma once

// Speech to text: a recording from the page is uploaded to the chat proxy's OpenAI-compatible
// transcription endpoint with the stored account, and the plain transcript comes back.

#include <optional>
#include <string>
#include <string_view>

#include "account/credentials.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "net/http.hpp"

namespace pebblet {

// The argument of transcribe_audio: the recording in standard Base64 and its MIME type.
struct TranscribeRequest {
  std::string audio_base64;
  std::string mime_type;
  friend bool operator==(const TranscribeRequest&, const TranscribeRequest&) = default;
};

// The part of a MIME type before its first ";", without white space at either end.
std::string_view mime_essence(std::string_view mime_type);

// The upload's file extension for a MIME type (or essence), matched exactly and case-sensitively:
// audio/webm webm, audio/ogg ogg, audio/wav wav, audio/mpeg mp3, audio/mp4 and audio/x-m4a m4a.
// Anything else fails with UnsupportedMime carrying the essence.
Result<std::string> extension_from_mime(std::string_view mime_type);

// Uploads the recording to `base_url` + "/v1/audio/transcriptions" as multipart form fields
// "model", "file" ("audio.<ext>", content type the essence) and "response_format" "text", with
// Basic authentication, and returns the trimmed transcript. Errors come in this order: bad Base64
// ("invalid base64"), unsupported type, no account (401 "missing proxy credentials", nothing
// sent), then the network and the proxy's answer.
// A coroutine taking its arguments by value: only `http` must outlive the task.
Task<Result<std::string>> transcribe_openai(const HttpClient& http, std::string base_url,
                                            std::string model, std::string audio_base64,
                                            std::string mime_type,
                                            std::optional<ProxyCredentials> credentials);

}  // namespace pebblet
