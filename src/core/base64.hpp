#pragma once

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), padded with "=", without line breaks, in
// both directions. Audio travels between the page and the host in this form.

#include <optional>
#include <string>
#include <string_view>

namespace pebblet {

std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, a length that is a multiple of four, "=" padding
// only at the end and only as much as needed, and the unused bits before the padding zero, so that
// every byte string has exactly one accepted form. White space and line breaks are refused. The
// empty text decodes to no bytes. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace pebblet
