#pragma once

// multipart/form-data (RFC 7578) as the transcription upload carries it: read into parts, one
// field replaced, written again. Bounded: the caller has already limited the body's size, and the
// number of parts and the size of each part's header block are limited here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace pebblet::proxy {

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

inline constexpr std::size_t kMaxFormParts = 64;

// The boundary parameter of a multipart/form-data Content-Type; nullopt for another type or a
// missing or malformed boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

// Splits a body. Errors say what is wrong in words (shown to the client in a 400).
Expected<std::vector<FormPart>, std::string> parse_form(std::string_view body,
                                                        std::string_view boundary);

// Writes parts with a fresh random boundary that none of them contains; returns the body and
// sets `content_type` to the matching multipart/form-data type.
std::string encode_form(const std::vector<FormPart>& parts, std::string& content_type);

// Sets the text field `name` to `value`, replacing every part of that name (or adding one).
void set_form_field(std::vector<FormPart>& parts, const std::string& name,
                    const std::string& value);

}  // namespace pebblet::proxy
