/*
 * Turns the one JSON line that a starting process hands over on the control socket into
 * ControlSettings. read_control_line gathers bytes up to the first newline under one deadline and
 * a size cap. parse_control_settings then checks the "upstream" and "owner" objects member by
 * member through string_member, so that each error names a member as "record.key" and never
 * repeats a value. A missing or null member leaves its optional empty.
 */
#include "proxy/control_settings.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/json.hpp"

namespace pebblet::proxy {
namespace {

// A missing optional key yields an empty string, so to the caller an absent api_key looks the same
// as "". A key that is present but not a string is an error whether it is required or not, e.g.
// "upstream.base_url is not a string".
Expected<std::string, std::string> string_member(const Json& object, const char* record,
                                                 const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return Unexpected{std::string(record) + "." + key + " is missing"};
    return std::string();
  }
  if (!it->is_string()) return Unexpected{std::string(record) + "." + key + " is not a string"};
  return it->get<std::string>();
}

}  // namespace

Expected<ControlSettings, std::string> parse_control_settings(std::string_view line) {
  auto json = parse_json_strict(line);
  // The line holds secrets: the parser's message could quote them, so only its kind is told.
  if (!json) return Unexpected{std::string("the control settings are not valid JSON")};
  if (!json->is_object()) return Unexpected{std::string("the control settings are not an object")};
  ControlSettings out;
  // A null "upstream" counts as absent. An object must carry base_url, chat_model and
  // transcription_model; api_key may be left out.
  if (auto it = json->find("upstream"); it != json->end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected{std::string("upstream is not an object")};
    UpstreamSettings up;
    auto base_url = string_member(*it, "upstream", "base_url", true);
    if (!base_url) return Unexpected{base_url.error()};
    auto api_key = string_member(*it, "upstream", "api_key", false);
    if (!api_key) return Unexpected{api_key.error()};
    auto chat_model = string_member(*it, "upstream", "chat_model", true);
    if (!chat_model) return Unexpected{chat_model.error()};
    auto transcription_model = string_member(*it, "upstream", "transcription_model", true);
    if (!transcription_model) return Unexpected{transcription_model.error()};
    std::string url = std::move(*base_url);
    while (url.ends_with('/')) url.pop_back();
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return Unexpected{std::string("upstream.base_url is not an http:// or https:// address")};
    }
    // string_member accepts "", so empty models are refused here instead.
    if (chat_model->empty() || transcription_model->empty()) {
      return Unexpected{std::string("upstream needs a chat model and a transcription model")};
    }
    up.base_url = std::move(url);
    up.api_key = std::move(*api_key);
    up.chat_model = std::move(*chat_model);
    up.transcription_model = std::move(*transcription_model);
    out.upstream = std::move(up);
  }
  if (auto it = json->find("owner"); it != json->end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected{std::string("owner is not an object")};
    auto id = string_member(*it, "owner", "account_id", true);
    if (!id) return Unexpected{id.error()};
    auto password = string_member(*it, "owner", "password", true);
    if (!password) return Unexpected{password.error()};
    // Both owner members are required, and an empty string is refused as well.
    if (id->empty() || password->empty()) {
      return Unexpected{std::string("owner needs an account id and a password")};
    }
    out.owner = OwnerAccount{std::move(*id), std::move(*password)};
  }
  return out;
}

Expected<std::string, std::string> read_control_line(int fd, std::chrono::milliseconds limit,
                                                     std::size_t max_bytes) {
  // The deadline is fixed once, so `limit` bounds the whole line and not each byte. A peer that
  // sends slowly still runs out of time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Milliseconds are truncated, so less than 1 ms left counts as none and the read ends here.
    if (left.count() <= 0) {
      return Unexpected{std::string("no control settings arrived in time")};
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{std::string("poll: ") + std::strerror(errno)};
    }
    // A poll time-out goes round again; the next pass finds no time left and returns the time-out
    // error.
    if (n == 0) continue;
    // One byte at a time: whatever follows the line stays on the socket for later.
    char c = 0;
    const ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0) {
      // EINTR and EAGAIN go back to poll, which waits again within the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Unexpected{std::string("reading the control settings: ") + std::strerror(errno)};
    }
    if (got == 0) return Unexpected{std::string("the control socket closed before the settings")};
    if (c == '\n') return line;
    // The cap is checked before a byte is appended. With max_bytes 3, "abc\n" is returned, while
    // "abcd" fails on the 'd'.
    if (line.size() >= max_bytes)
      return Unexpected{std::string("the control settings are too long")};
    line += c;
  }
}

}  // namespace pebblet::proxy
