#pragma once

// What the desktop that starts a proxy for its user alone hands it on the control socket, one
// JSON line before the proxy serves anything: the model service to relay to (from the desktop's
// settings and Secret Service, which must not travel in the argument list or the environment)
// and the desktop's own account, which the proxy creates without an e-mail code.
//   {"upstream": {"base_url", "api_key", "chat_model", "transcription_model"},
//    "owner": {"account_id", "password"}}
// Both members may be missing; other members are ignored.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "proxy/settings.hpp"

namespace pebblet::proxy {

struct OwnerAccount {
  std::string account_id;
  std::string password;  // secret: never printed
};

struct ControlSettings {
  std::optional<UpstreamSettings> upstream;  // base_url, api_key and models only
  std::optional<OwnerAccount> owner;
};

// Reads the line; errors name the member and never quote a value.
Expected<ControlSettings, std::string> parse_control_settings(std::string_view line);

// The first line arriving on `fd` (without its "\n"), at most `max_bytes` long, within `limit`.
Expected<std::string, std::string> read_control_line(int fd, std::chrono::milliseconds limit,
                                                     std::size_t max_bytes = 64 * 1024);

}  // namespace pebblet::proxy
