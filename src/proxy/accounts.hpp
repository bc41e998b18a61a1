#pragma once

#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "proxy/errors.hpp"
#include "proxy/mailer.hpp"
#include "proxy/store.hpp"

namespace pebblet::proxy {

struct AccountRules {
  int daily_allowance = 100;
  std::chrono::minutes code_life{10};
  std::chrono::seconds code_interval{60};
  int max_tries = 5;
  std::size_t min_password = 8;  // Unicode scalar values
  unsigned long long pwhash_ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
  std::size_t pwhash_mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
  int max_hashing_at_once = 2;
  // Password checks and hashes waiting for a turn; beyond them a login is answered 503 at once.
  int max_hashing_waiting = 4;
};

// The e-mail address as stored: white space trimmed, lower case, checked to be a plain address
// (one "@", a local part of letters, digits and the usual signs, a domain with a dot, at most
// 254 bytes, ASCII without spaces or control characters). Invalid with the reason otherwise.
Expected<std::string, ProxyError> normalise_email(std::string_view email);

// The UTC day of `t` as "YYYY-MM-DD": the period a daily allowance counts in.
std::string utc_day(std::chrono::system_clock::time_point t);

// Sign-up by e-mail code, login and the daily allowance. Safe to use from several threads.
class Accounts {
 public:
  Accounts(ProxyStore& store, Mailer& mailer, Clock clock, AccountRules rules);
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Sends a new 6-digit code to `email`, valid for rules.code_life; at most one per
  // rules.code_interval per address (TooSoon), none for an address with an account (Exists).
  Expected<void, ProxyError> request_code(std::string_view email);
  // Creates the account when `code` is the address's current code (Refused when it is wrong,
  // expired, unknown or has had its tries), and answers its id.
  Expected<std::string, ProxyError> verify(std::string_view email, std::string_view code,
                                           std::string_view password);
  // The account id for Basic credentials whose user is the account id or its e-mail address;
  // Unauthorized for anything that does not match. An unknown user costs the same Argon2 run as
  // a known one with a wrong password, so the time taken does not tell which accounts exist.
  Expected<std::string, ProxyError> authenticate(std::string_view user, std::string_view password);
  // Makes sure the account `account_id` exists with `password`: creates it (without an e-mail
  // code, under the address "<account_id>@local") when it does not, and refuses (Unauthorized)
  // when it exists with another password. For the one account of the desktop that started this
  // proxy for its user alone; never reachable over HTTP.
  Expected<void, ProxyError> ensure_owner(std::string_view account_id, std::string_view password);
  // Takes one unit of the account's allowance for the current UTC day; LimitExceeded when used up.
  Expected<void, ProxyError> take_allowance(const std::string& account_id);

 private:
  struct State;
  ProxyStore& store_;
  Mailer& mailer_;
  Clock clock_;
  AccountRules rules_;
  std::unique_ptr<State> state_;
};

}  // namespace pebblet::proxy
