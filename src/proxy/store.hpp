#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "proxy/errors.hpp"

namespace pebblet::proxy {

// The schema version this build writes, the same on every backend. A database at a lower version
// is migrated when opened; one at a higher version (written by a newer proxy) is refused rather
// than guessed at.
inline constexpr int kSchemaVersion = 1;

// One registered account. `email` is the normalised address (trimmed, lower case).
struct AccountRecord {
  std::string id;
  std::string email;
  std::string password_hash;    // crypto_pwhash_str's text ("$argon2id$...")
  std::int64_t created_at = 0;  // Unix seconds
};

// A pending sign-up code, kept only as a salted hash.
struct CodeRecord {
  std::vector<unsigned char> code_hash;
  std::vector<unsigned char> salt;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t expires_at = 0;  // Unix seconds
  int tries = 0;
};

// The proxy's persistent state behind a narrow interface, so that a server database can take
// SQLite's place later. Every operation is safe to call from several threads at once, and the
// ones whose name promises a condition check it in the same statement that writes, so that two
// servers sharing the data cannot both pass it.
class ProxyStore {
 public:
  virtual ~ProxyStore() = default;

  virtual Expected<std::optional<AccountRecord>, ProxyError> account_by_id(std::string_view id) = 0;
  virtual Expected<std::optional<AccountRecord>, ProxyError> account_by_email(
      std::string_view email) = 0;
  // False (and nothing written) when an account with this e-mail address already exists.
  virtual Expected<bool, ProxyError> insert_account_if_new(const AccountRecord& account) = 0;

  // Stores `code` for `email` unless a code for it was created after `not_before` (Unix
  // seconds): false then, and the existing code stays. An older code is replaced.
  virtual Expected<bool, ProxyError> put_code_unless_recent(std::string_view email,
                                                            const CodeRecord& code,
                                                            std::int64_t not_before) = 0;
  // Counts one try against the code for `email` and hands it out, provided it exists, has not
  // expired at `now` and has had fewer than `max_tries` tries before; nullopt otherwise. The
  // caller compares the code only after this, so that at most `max_tries` comparisons are made
  // per code whatever runs at once.
  virtual Expected<std::optional<CodeRecord>, ProxyError> take_code_try(std::string_view email,
                                                                        std::int64_t now,
                                                                        int max_tries) = 0;
  // Deletes the code for `email` if it is still the one with this hash (a newer one stays).
  virtual Expected<void, ProxyError> delete_code(std::string_view email,
                                                 const std::vector<unsigned char>& code_hash) = 0;

  // Deletes every code that expired at or before `now`, so that the table holds no more than the
  // codes of the last few minutes.
  virtual Expected<void, ProxyError> delete_expired_codes(std::int64_t now) = 0;

  // Adds one unit to the account's use on `day` ("YYYY-MM-DD") if it is below `limit`: true when
  // the unit was granted, false when the day's allowance is used up.
  virtual Expected<bool, ProxyError> take_unit(std::string_view account_id, std::string_view day,
                                               int limit) = 0;
  // Deletes the use counted on days before `day` ("YYYY-MM-DD"), so that the table keeps only
  // the recent days.
  virtual Expected<void, ProxyError> delete_usage_before(std::string_view day) = 0;

  // Runs a trivial query, so that a health check can tell whether the database answers.
  virtual Expected<void, ProxyError> ping() = 0;
};

}  // namespace pebblet::proxy
