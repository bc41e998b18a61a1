#include "core/json.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pebblet {
namespace {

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

// Builds a document from parser events in one pass. nlohmann's own builder inserts each key with
// ordered_map::operator[], which looks the key up linearly, so an object of n keys cost n²/2
// comparisons (400 000 keys took minutes); here keys are appended to the object's storage
// directly, and an object is checked for a key named twice once it is complete (see
// key_named_twice).
class LinearBuilder {
 public:
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return add(Json(v)); }
  bool string(std::string& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json(Json::binary_t(std::move(v)))); }
  bool start_object(std::size_t) { return add(Json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    const auto& members =
        static_cast<const ObjectStorage&>(open_.back()->get_ref<const Json::object_t&>());
    open_.pop_back();
    if (auto twice = key_named_twice(members)) {
      failure_ = "duplicate field `" + *twice + "`";
      return false;
    }
    return true;
  }
  bool start_array(std::size_t) { return add(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure_ = strip_exception_id(e.what());
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& failure() const { return failure_; }

 private:
  // Appends `value` where the parser is; a container becomes the place for what follows, until
  // its end. Only the innermost open container grows, so the pointers to the outer ones stay
  // valid.
  bool add(Json value) {
    const bool container = value.is_object() || value.is_array();
    Json* placed = nullptr;
    if (open_.empty()) {
      root_ = std::move(value);
      placed = &root_;
    } else if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      placed = &items.back();
    } else {
      // ordered_map is a vector of pairs; its own insertion searches it first.
      auto& members = static_cast<ObjectStorage&>(open_.back()->get_ref<Json::object_t&>());
      members.emplace_back(std::move(key_), std::move(value));
      placed = &members.back().second;
    }
    if (container) open_.push_back(placed);
    return true;
  }

  using ObjectStorage = std::vector<Json::object_t::value_type, Json::object_t::allocator_type>;

  // A key the complete object names more than once, if any. The keys' hashes are sorted
  // (integers: cheap to compare); only when two are equal are the keys of equal hash compared as
  // text, sorted too, so that even keys made to collide cost n log n comparisons.
  static std::optional<std::string> key_named_twice(const ObjectStorage& members) {
    if (members.size() < 2) return std::nullopt;
    const std::hash<std::string_view> hash;
    // Mostly every hash differs, and then no key is named twice.
    std::vector<std::size_t> hashes;
    hashes.reserve(members.size());
    for (const auto& member : members) hashes.push_back(hash(member.first));
    std::sort(hashes.begin(), hashes.end());
    if (std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end()) return std::nullopt;

    std::vector<std::pair<std::size_t, std::size_t>> hashed;  // hash, place
    hashed.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      hashed.emplace_back(hash(members[i].first), i);
    }
    std::sort(hashed.begin(), hashed.end());
    std::vector<std::string_view> same_hash;
    for (std::size_t i = 0; i < hashed.size();) {
      std::size_t end = i + 1;
      while (end < hashed.size() && hashed[end].first == hashed[i].first) ++end;
      if (end - i > 1) {
        same_hash.clear();
        for (std::size_t j = i; j < end; ++j)
          same_hash.emplace_back(members[hashed[j].second].first);
        std::sort(same_hash.begin(), same_hash.end());
        const auto twice = std::adjacent_find(same_hash.begin(), same_hash.end());
        if (twice != same_hash.end()) return std::string(*twice);
      }
      i = end;
    }
    return std::nullopt;
  }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  std::string failure_;
};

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
  LinearBuilder builder;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
      return Unexpected{builder.failure()};
    }
  } catch (const Json::exception& e) {
    return Unexpected{strip_exception_id(e.what())};
  }
  return builder.take();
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
