#include "account/credentials.hpp"

#include "core/error_codes.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

Expected<ProxyCredentials, std::string> parse_credentials(const std::string& text) {
  auto json = parse_json_strict(text);
  if (!json) return Unexpected{json.error()};
  if (auto ok = expect_record(*json, "ProxyCredentials"); !ok) return Unexpected{ok.error()};
  auto account_id = read_field(*json, "account_id", read_string);
  if (!account_id) return Unexpected{account_id.error()};
  auto password = read_field(*json, "password", read_string);
  if (!password) return Unexpected{password.error()};
  return ProxyCredentials{std::move(*account_id), std::move(*password)};
}

}  // namespace

QuilloError keyring_failure(const std::string& text) {
  return QuilloError::message(text).with_code(codes::kKeyringUnavailable);
}

Result<std::optional<ProxyCredentials>> get_credentials(Vault& vault) {
  auto text = vault.read(kProxyCredentialsKey);
  if (!text) return fail(keyring_failure(text.error()));
  if (!*text) return std::optional<ProxyCredentials>{};
  auto credentials = parse_credentials(**text);
  if (!credentials) return fail(QuilloError::json(credentials.error()));
  // An unusable record counts as no account; it stays in place until replaced or cleared.
  if (is_blank(credentials->account_id) || credentials->password.empty()) {
    return std::optional<ProxyCredentials>{};
  }
  return std::optional<ProxyCredentials>{std::move(*credentials)};
}

Status set_credentials(Vault& vault, const ProxyCredentials& credentials) {
  // JSON text must be UTF-8; refusing here keeps a garbled record out of the store.
  if (!is_valid_utf8(credentials.account_id) || !is_valid_utf8(credentials.password)) {
    return fail(QuilloError::json("credentials are not valid UTF-8"));
  }
  Json record = Json::object();
  record["account_id"] = credentials.account_id;
  record["password"] = credentials.password;
  if (auto written = vault.write(kProxyCredentialsKey, dump_compact(record)); !written) {
    return fail(keyring_failure(written.error()));
  }
  return {};
}

Status clear_credentials(Vault& vault) {
  if (auto erased = vault.erase(kProxyCredentialsKey); !erased) {
    return fail(keyring_failure(erased.error()));
  }
  return {};
}

}  // namespace pebblet
