#include "core/json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace pebblet {
namespace {

struct DuplicateKey {
  std::string key;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the reason is enough.
// A parse error ends with "; last read: '<the text of the bad token>'", which can be a whole
// string of the document: a password echoed by a server, say. The place (line and column) is
// kept, the text itself never.
std::string strip_exception_id(const char* what) {
  std::string text(what);
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  if (auto read = text.find("; last read: "); read != std::string::npos) text.erase(read);
  return text;
}

template <class Int>
Expected<Int, std::string> read_integer(const Json& value, const char* expected) {
  using Limits = std::numeric_limits<Int>;
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(Limits::max())) {
      return Unexpected{std::string("invalid value: integer out of range, expected ") + expected};
    }
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(Limits::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max()))) {
      return Unexpected{std::string("invalid value: integer out of range, expected ") + expected};
    }
    return static_cast<Int>(v);
  }
  return Unexpected{"invalid type: " + describe_json(value) + ", expected " + expected};
}

}  // namespace

Expected<void, std::string> check_json_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return Unexpected{"nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
        }
        break;
      case ']':
      case '}':
        // A stray closer is the parser's to report; it must not lower the count below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Expected<Json, std::string> parse_json_strict(std::string_view text) {
  if (auto bounded = check_json_depth(text); !bounded) return Unexpected{bounded.error()};
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateKey& dup) {
    return Unexpected{"duplicate field `" + dup.key + "`"};
  } catch (const Json::exception& e) {
    return Unexpected{strip_exception_id(e.what())};
  }
}

Expected<std::string, std::string> dump_pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return Unexpected{strip_exception_id(e.what())};
  }
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) {
    return Unexpected{"invalid type: " + describe_json(value) + ", expected a string"};
  }
  return value.get<std::string>();
}

Expected<bool, std::string> read_bool(const Json& value) {
  if (!value.is_boolean()) {
    return Unexpected{"invalid type: " + describe_json(value) + ", expected a boolean"};
  }
  return value.get<bool>();
}

Expected<std::int32_t, std::string> read_i32(const Json& value) {
  return read_integer<std::int32_t>(value, "i32");
}
Expected<std::uint32_t, std::string> read_u32(const Json& value) {
  return read_integer<std::uint32_t>(value, "u32");
}
Expected<std::uint64_t, std::string> read_u64(const Json& value) {
  return read_integer<std::uint64_t>(value, "u64");
}

Expected<void, std::string> expect_record(const Json& value, std::string_view record) {
  if (!value.is_object()) {
    return Unexpected{"invalid type: " + describe_json(value) + ", expected struct " +
                      std::string(record)};
  }
  return {};
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

namespace {

// The error `error` of a value at `step` ("ok", "[0]") of a path.
std::string at_step(std::string step, std::string_view error) {
  // A reason starts with one of these words; anything else already begins with a deeper path.
  const bool reason = error.starts_with("invalid ") || error.starts_with("missing field ") ||
                      error.starts_with("duplicate field ") || error.starts_with("nesting ");
  if (reason) {
    step += ": ";
  } else if (!error.starts_with('[')) {
    step += '.';
  }
  step += error;
  return step;
}

}  // namespace

std::string at_field(std::string_view key, std::string_view error) {
  return at_step(std::string(key), error);
}

std::string at_index(std::size_t index, std::string_view error) {
  return at_step("[" + std::to_string(index) + "]", error);
}

}  // namespace pebblet
