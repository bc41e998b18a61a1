#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.hpp"

namespace pebblet {

// Objects keep their keys in insertion order, so records are written in their declared order.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted from outside. Parsed values are later copied,
// compared and destroyed by recursive code, so an unbounded depth would let a hostile document
// exhaust the stack; no document the system exchanges comes near this.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Fails with "nesting deeper than 256 levels" when the arrays and objects of `text` nest deeper
// than kMaxJsonDepth. A linear scan that allocates nothing, run before any parser builds a value;
// it does not judge whether the text is otherwise valid JSON.
Expected<void, std::string> check_json_depth(std::string_view text);

// Parses a whole JSON text; an object that names a key twice is refused, at any depth, and so is
// nesting deeper than kMaxJsonDepth. The error is the reason in words, without a prefix.
Expected<Json, std::string> parse_json_strict(std::string_view text);

// Pretty form: two-space indentation, UTF-8 kept, no trailing newline. Fails on text that is not
// valid UTF-8.
Expected<std::string, std::string> dump_pretty(const Json& value);
// Compact form, as sent over the command bridge and printed by `pebblet call`. Invalid UTF-8 is
// replaced rather than refused: an answer must always reach the caller.
std::string dump_compact(const Json& value);

// Typed reads of one JSON value. Null is a wrong type, never a missing value; integers must be
// written as JSON integers (no fraction, no exponent) within the type's range.
// Errors name the type found and the type expected, never the value: "invalid type: string,
// expected a boolean", "invalid value: integer out of range, expected u32".
Expected<std::string, std::string> read_string(const Json& value);
Expected<bool, std::string> read_bool(const Json& value);
Expected<std::int32_t, std::string> read_i32(const Json& value);
Expected<std::uint32_t, std::string> read_u32(const Json& value);
Expected<std::uint64_t, std::string> read_u64(const Json& value);

// Reads of records received from outside (HTTP answers, stored items): `value` must be an object
// (else "invalid type: ..., expected struct RECORD"), and each required field present ("missing
// field `KEY`") and of its type. Keys not asked for are ignored.
Expected<void, std::string> expect_record(const Json& value, std::string_view record);
// A failure of the field's own read names the field first: "ok: invalid type: string, expected a
// boolean", "message.content: invalid type: null, expected a string".
std::string at_field(std::string_view key, std::string_view error);
// The same for the item at `index` of a sequence: "choices[0].message: missing field `role`".
std::string at_index(std::size_t index, std::string_view error);
template <class Read>
auto read_field(const Json& object, std::string_view key, Read read) -> decltype(read(object)) {
  auto it = object.find(key);
  if (it == object.end()) return Unexpected{"missing field `" + std::string(key) + "`"};
  auto value = read(*it);
  if (!value) return Unexpected{at_field(key, value.error())};
  return value;
}

// Names the type of a value for error texts: "null", "string", "integer", "map", ... Never the
// value itself: a decoded answer may hold whatever a server echoed, credentials included.
std::string describe_json(const Json& value);

}  // namespace pebblet
