#include "account/local_account.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "build_settings.hpp"
#include "core/ids.hpp"
#include "account/credentials.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

Result<std::string> random_hex(std::size_t bytes) {
  std::array<unsigned char, 64> buf{};
  if (bytes > buf.size()) bytes = buf.size();
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(QuilloError::from_errno(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kDigits[buf[i] >> 4];
    out += kDigits[buf[i] & 0x0f];
  }
  return out;
}

Result<std::optional<ProxyCredentials>> read_local_account(Vault& vault) {
  auto text = vault.read(kLocalProxyAccountKey);
  if (!text) return fail(keyring_failure(text.error()));
  if (!*text) return std::optional<ProxyCredentials>{};
  auto json = parse_json_strict(**text);
  // A damaged item is replaced by a new account: the old one was of no use to anybody.
  if (!json || !expect_record(*json, "ProxyCredentials")) return std::optional<ProxyCredentials>{};
  auto account_id = read_field(*json, "account_id", read_string);
  auto password = read_field(*json, "password", read_string);
  // A damaged item is replaced by a new account: the old one was of no use to anybody.
  if (!account_id || !password || is_blank(*account_id) || password->empty()) {
    return std::optional<ProxyCredentials>{};
  }
  return std::optional<ProxyCredentials>{ProxyCredentials{*account_id, *password}};
}

}  // namespace

bool is_local_proxy(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url == build::kLocalProxyUrl;
}

Result<ProxyCredentials> local_proxy_account(Vault& vault) {
  // One maker at a time, so two first calls at once cannot store two different accounts.
  static std::mutex making;
  std::lock_guard lock(making);
  auto stored = read_local_account(vault);
  if (!stored) return fail(std::move(stored).error());
  if (*stored) return std::move(**stored);

  auto password = random_hex(32);
  if (!password) return fail(std::move(password).error());
  ProxyCredentials made{new_uuid_v4(), std::move(*password)};
  Json record = Json::object();
  record["account_id"] = made.account_id;
  record["password"] = made.password;
  if (auto written = vault.write(kLocalProxyAccountKey, dump_compact(record)); !written) {
    return fail(keyring_failure(written.error()));
  }
  return made;
}

Result<std::optional<ProxyCredentials>> credentials_for_proxy(std::string_view base_url,
                                                              Vault& vault) {
  if (!is_local_proxy(base_url)) return get_credentials(vault);
  auto local = local_proxy_account(vault);
  if (!local) return fail(std::move(local).error());
  return std::optional<ProxyCredentials>{std::move(*local)};
}

}  // namespace pebblet
