#include "core/secret_scan.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "core/json.hpp"

namespace pebblet {
namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The value of `count` hex digits at `text[at]`, when they are all there.
std::optional<char32_t> hex_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto digit = hex_digit(text[at + k]);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  return value;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A JSON escape at `text[i]` (a backslash): the decoded text and the length it took.
std::optional<std::pair<std::string, std::size_t>> json_escape(std::string_view text,
                                                               std::size_t i) {
  if (i + 1 >= text.size()) return std::nullopt;
  const char c = text[i + 1];
  static constexpr std::string_view kSimple = "\"\\/bfnrt";
  static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
  if (const auto at = kSimple.find(c); at != std::string_view::npos) {
    return std::pair{std::string(1, kMeaning[at]), std::size_t{2}};
  }
  if (c != 'u') return std::nullopt;
  const auto unit = hex_at(text, i + 2, 4);
  if (!unit) return std::nullopt;
  if (*unit >= 0xD800 && *unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' &&
      text[i + 7] == 'u') {
    if (const auto low = hex_at(text, i + 8, 4); low && *low >= 0xDC00 && *low <= 0xDFFF) {
      std::string out;
      append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
      return std::pair{out, std::size_t{12}};
    }
  }
  std::string out;
  append_utf8(out, *unit);
  return std::pair{out, std::size_t{6}};
}

// An HTML character reference at `text[i]` (an ampersand).
std::optional<std::pair<std::string, std::size_t>> html_reference(std::string_view text,
                                                                  std::size_t i) {
  const auto end = text.find(';', i);
  if (end == std::string_view::npos || end - i > 10) return std::nullopt;
  const std::string_view name = text.substr(i + 1, end - i - 1);
  const std::size_t length = end - i + 1;
  static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed{
      {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};
  for (const auto& [named, meaning] : kNamed) {
    if (name == named) return std::pair{std::string(1, meaning), length};
  }
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  char32_t value = 0;
  if (name[1] == 'x' || name[1] == 'X') {
    const auto hex = hex_at(name, 2, name.size() - 2);
    if (name.size() == 2 || !hex) return std::nullopt;
    value = *hex;
  } else {
    for (const char d : name.substr(1)) {
      if (d < '0' || d > '9') return std::nullopt;
      value = value * 10 + static_cast<char32_t>(d - '0');
    }
  }
  if (value > 0x10FFFF) return std::nullopt;
  std::string out;
  append_utf8(out, value);
  return std::pair{out, length};
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string decode_escapes_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::optional<std::pair<std::string, std::size_t>> decoded;
    if (text[i] == '\\') {
      decoded = json_escape(text, i);
    } else if (text[i] == '&') {
      decoded = html_reference(text, i);
    } else if (text[i] == '%') {
      if (const auto byte = hex_at(text, i + 1, 2)) {
        decoded = std::pair{std::string(1, static_cast<char>(*byte)), std::size_t{3}};
      }
    }
    if (decoded) {
      out += decoded->first;
      i += decoded->second;
    } else {
      out += text[i++];
    }
  }
  return out;
}

SecretScan::SecretScan(const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    secrets_.push_back(secret);
    std::string plus = secret;
    std::replace(plus.begin(), plus.end(), ' ', '+');
    if (plus != secret) secrets_.push_back(plus);

    forms_.push_back(secret);
    const std::string quoted = dump_compact(Json(secret));
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    forms_.push_back(escaped);
    std::string slashes;
    for (const char c : escaped) slashes += c == '/' ? std::string("\\/") : std::string(1, c);
    forms_.push_back(slashes);
    forms_.push_back(percent_encode(secret));
  }
  std::sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

bool SecretScan::found_in(std::string_view text) const {
  if (secrets_.empty()) return false;
  auto holds_secret = [&](std::string_view view) {
    return std::any_of(secrets_.begin(), secrets_.end(), [&](const std::string& secret) {
      return view.find(secret) != std::string_view::npos;
    });
  };
  if (holds_secret(text)) return true;
  std::string view(text);
  for (int round = 0; round < 4; ++round) {
    std::string next = decode_escapes_once(view);
    if (next == view) return false;
    if (holds_secret(next)) return true;
    view = std::move(next);
  }
  return false;
}

std::string SecretScan::redact(std::string_view text) const {
  if (forms_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto hit = std::find_if(forms_.begin(), forms_.end(), [&](const std::string& form) {
      return text.substr(i).starts_with(form);
    });
    if (hit != forms_.end()) {
      out += "[redacted]";
      i += hit->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace pebblet
