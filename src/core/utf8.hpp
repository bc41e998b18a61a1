#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pebblet {

bool is_valid_utf8(std::string_view text);

// Decodes the scalar value of UTF-8 starting at byte `i` and moves `i` past it. A malformed
// sequence gives nullopt and moves `i` one byte on, so a loop over any bytes always ends.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i);

// The Unicode White_Space property. Japanese input brings the ideographic space (U+3000), which
// must count as blank just like an ASCII space.
bool is_white_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);
// True when `text` holds nothing but Unicode white space (or nothing at all).
bool is_blank(std::string_view text);

// The number of scalar values in UTF-8 `text` (a malformed byte counts as one).
std::size_t count_scalars(std::string_view text);

// The first `count` scalar values of UTF-8 `text` (all of it when shorter); never splits one.
std::string_view first_scalars(std::string_view text, std::size_t count);

// `bytes` as UTF-8 text, every malformed sequence replaced by U+FFFD, as an HTTP body read "as
// text" is.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace pebblet
