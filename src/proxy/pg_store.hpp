#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "proxy/store.hpp"

namespace pebblet::proxy {

// ProxyStore in a PostgreSQL database shared by any number of proxy instances. Connections are
// pooled: each operation borrows one for its duration, so operations from several threads run
// side by side. Every conditional write is one statement, so instances on other machines cannot
// interleave with it. A lost connection fails the operation in progress with Unavailable
// ("database unavailable") and the next operation connects afresh.
class PgProxyStore final : public ProxyStore {
 public:
  // Connects with a libpq URL ("postgresql://user:password@host:port/dbname?..."), and brings
  // the schema up to kSchemaVersion under an advisory lock, so that instances starting at once
  // migrate once. Errors never show the URL's password.
  static Expected<std::unique_ptr<PgProxyStore>, ProxyError> open(const std::string& url);

  ~PgProxyStore() override;
  PgProxyStore(const PgProxyStore&) = delete;
  PgProxyStore& operator=(const PgProxyStore&) = delete;

  Expected<std::optional<AccountRecord>, ProxyError> account_by_id(std::string_view id) override;
  Expected<std::optional<AccountRecord>, ProxyError> account_by_email(
      std::string_view email) override;
  Expected<bool, ProxyError> insert_account_if_new(const AccountRecord& account) override;
  Expected<bool, ProxyError> put_code_unless_recent(std::string_view email, const CodeRecord& code,
                                                    std::int64_t not_before) override;
  Expected<std::optional<CodeRecord>, ProxyError> take_code_try(std::string_view email,
                                                                std::int64_t now,
                                                                int max_tries) override;
  Expected<void, ProxyError> delete_code(std::string_view email,
                                         const std::vector<unsigned char>& code_hash) override;
  Expected<void, ProxyError> delete_expired_codes(std::int64_t now) override;
  Expected<bool, ProxyError> take_unit(std::string_view account_id, std::string_view day,
                                       int limit) override;
  Expected<void, ProxyError> delete_usage_before(std::string_view day) override;
  Expected<void, ProxyError> ping() override;

 private:
  struct Pool;
  explicit PgProxyStore(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// The URL with its password (in the user part or a `password=` parameter) replaced by "***",
// for logs and error messages.
std::string redact_postgres_url(std::string_view url);

}  // namespace pebblet::proxy
