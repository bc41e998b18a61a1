#include "proxy/multipart.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace pebblet::proxy {

namespace {

constexpr std::size_t kMaxPartHeaderBytes = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `key` in "type; a=b; key=\"v\"", quotes removed; nullopt when absent.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    const auto eq = header.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = lower(trim(header.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string value;
    if (j < header.size() && header[j] == '"') {
      ++j;
      while (j < header.size() && header[j] != '"') {
        if (header[j] == '\\' && j + 1 < header.size()) ++j;
        value += header[j++];
      }
      if (j >= header.size()) return std::nullopt;  // unclosed quote
      ++j;
      i = header.find(';', j);
    } else {
      const auto semi = header.find(';', j);
      value = std::string(trim(header.substr(j, semi == std::string_view::npos ? semi : semi - j)));
      i = semi;
    }
    if (name == key) return value;
  }
  return std::nullopt;
}

std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  if (lower(trim(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto b = parameter(content_type, "boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

Expected<std::vector<FormPart>, std::string> parse_form(std::string_view body,
                                                        std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first boundary may come at the very start (no preamble) or after a preamble line.
  std::size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    const auto first = body.find(delimiter);
    if (first == std::string_view::npos) return Unexpected{std::string("no multipart boundary")};
    pos = first + delimiter.size();
  }
  std::vector<FormPart> parts;
  while (true) {
    // After a boundary: "--" ends the body, CRLF starts a part.
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) != "\r\n")
      return Unexpected{std::string("malformed multipart boundary")};
    pos += 2;
    if (parts.size() == kMaxFormParts) {
      return Unexpected{"more than " + std::to_string(kMaxFormParts) + " form parts"};
    }
    FormPart part;
    bool has_disposition = false;
    std::string_view headers;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;  // a part without any header
    } else {
      const auto headers_end = body.find("\r\n\r\n", pos);
      if (headers_end == std::string_view::npos || headers_end - pos > kMaxPartHeaderBytes) {
        return Unexpected{std::string("malformed multipart part header")};
      }
      headers = body.substr(pos, headers_end - pos);
      pos = headers_end + 4;
    }
    while (!headers.empty()) {
      const auto eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        return Unexpected{std::string("malformed multipart part header")};
      }
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        if (lower(trim(value.substr(0, value.find(';')))) != "form-data") {
          return Unexpected{std::string("a form part is not form-data")};
        }
        auto field = parameter(value, "name");
        if (!field) return Unexpected{std::string("a form part has no name")};
        part.name = std::move(*field);
        part.file_name = parameter(value, "filename");
        has_disposition = true;
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) return Unexpected{std::string("a form part has no Content-Disposition")};
    const auto end = body.find(delimiter, pos);
    if (end == std::string_view::npos) {
      return Unexpected{std::string("the multipart body ends before its closing boundary")};
    }
    part.data = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
  return parts;
}

std::string encode_form(const std::vector<FormPart>& parts, std::string& content_type) {
  std::string boundary;
  while (true) {
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    char hex[sizeof random * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    boundary = std::string("pebblet-") + hex;
    const bool clash = std::any_of(parts.begin(), parts.end(), [&](const FormPart& p) {
      return p.data.find(boundary) != std::string::npos;
    });
    if (!clash) break;
  }
  std::string out;
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(p.name);
    if (p.file_name) out += "; filename=" + quoted(*p.file_name);
    out += "\r\n";
    if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
    out += "\r\n";
    out += p.data;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  content_type = "multipart/form-data; boundary=" + boundary;
  return out;
}

void set_form_field(std::vector<FormPart>& parts, const std::string& name,
                    const std::string& value) {
  std::erase_if(parts, [&](const FormPart& p) { return p.name == name; });
  parts.insert(parts.begin(), FormPart{name, std::nullopt, std::nullopt, value});
}

}  // namespace pebblet::proxy
