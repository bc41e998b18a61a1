#pragma once

#include <filesystem>
#include <memory>

#include "proxy/store.hpp"

namespace pebblet::proxy {

// ProxyStore in one SQLite file in write-ahead-log mode. Connections are pooled: each operation
// borrows one for its duration, so operations from several threads run side by side (readers in
// parallel, writers queued by SQLite's busy timeout).
class SqliteProxyStore final : public ProxyStore {
 public:
  // Opens or creates the file (and its folders, private to the user like the file itself), and
  // brings its schema up to kSchemaVersion. Errors name the file and say what to do.
  static Expected<std::unique_ptr<SqliteProxyStore>, ProxyError> open(
      const std::filesystem::path& path);

  ~SqliteProxyStore() override;
  SqliteProxyStore(const SqliteProxyStore&) = delete;
  SqliteProxyStore& operator=(const SqliteProxyStore&) = delete;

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
  explicit SqliteProxyStore(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace pebblet::proxy
