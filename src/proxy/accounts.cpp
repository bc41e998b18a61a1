/*
 * Registers, checks and meters the proxy's accounts, with all lasting data kept in ProxyStore.
 * Registration takes two calls: request_code validates the address, stores a salted hash of a
 * six-digit code and mails the code, then verify spends one try of that code and, on a match,
 * hashes the password and inserts the account. authenticate finds the user by address or by id and
 * runs the password check, against a dummy hash when the user is unknown. It keeps recent
 * successes in a keyed in-memory cache, held in State behind a mutex. take_allowance counts one
 * unit per account per UTC day.
 */
#include "proxy/accounts.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "proxy/passwords.hpp"

namespace pebblet::proxy {
namespace {

using Kind = ProxyError::Kind;

// The code is a number below one million printed with leading zeros, so it is always six digits;
// the buffer adds one byte for the terminator.
constexpr std::size_t kCodeDigits = 6;
constexpr std::size_t kCodeSaltBytes = 16;
constexpr std::size_t kCodeHashBytes = 32;
// Recent successful logins are remembered this long, for this many accounts at most.
constexpr std::chrono::minutes kCheckCacheLife{5};
constexpr std::size_t kCheckCacheSize = 10000;

// The reason is appended to a fixed prefix, e.g. "it is empty" gives "the e-mail address is not
// valid: it is empty".
ProxyError invalid_email(const char* why) {
  return ProxyError{Kind::Invalid, std::string("the e-mail address is not valid: ") + why};
}

// Only lower case is accepted because normalise_email folds A–Z before any character checks run.
bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// RFC 5322 "atext" and the dot, the characters of an unquoted local part.
bool is_local_char(char c) {
  if (is_lower_alnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
}

// Whole seconds since the Unix epoch, the unit in which times are passed to the store.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The salt serves as the BLAKE2b key, so the same code stored under two different records yields
// two unrelated 32-byte hashes.
std::vector<unsigned char> hash_code(std::string_view code,
                                     const std::vector<unsigned char>& salt) {
  std::vector<unsigned char> out(kCodeHashBytes);
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(code.data()),
                     code.size(), salt.data(), salt.size());
  return out;
}

// One message for an unknown user, an invalid address and a wrong password, so the reply does not
// reveal which one failed.
ProxyError wrong_login() {
  return ProxyError{Kind::Unauthorized, "wrong account or password"};
}

}  // namespace

Expected<std::string, ProxyError> normalise_email(std::string_view email) {
  const std::string_view trimmed = trim_white_space(email);
  if (trimmed.empty()) return Unexpected{invalid_email("it is empty")};
  if (trimmed.size() > 254) return Unexpected{invalid_email("it is longer than 254 bytes")};
  std::string address;
  address.reserve(trimmed.size());
  for (const char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      return Unexpected{
          invalid_email("it holds a space, a control character or a character outside ASCII")};
    }
    // The local part is folded too, so addresses that differ only in case map to the same account.
    address.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  const auto at = address.find('@');
  // The second search starts just past the first "@", so any later "@" is caught.
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) {
    return Unexpected{invalid_email("it must hold exactly one \"@\"")};
  }
  const std::string_view local = std::string_view(address).substr(0, at);
  const std::string_view domain = std::string_view(address).substr(at + 1);
  if (local.empty() || local.size() > 64) {
    return Unexpected{invalid_email("the part before \"@\" must be 1 to 64 characters long")};
  }
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return Unexpected{invalid_email("the part before \"@\" has a misplaced dot")};
  }
  for (const char c : local) {
    if (!is_local_char(c)) {
      return Unexpected{invalid_email("the part before \"@\" holds a character not allowed there")};
    }
  }
  // An address needs a dot in its domain, so "ann@localhost" is refused.
  if (domain.find('.') == std::string_view::npos) {
    return Unexpected{invalid_email("the domain has no dot")};
  }
  std::string_view label;
  // Walks the dot-separated labels; for "mail.example.org" the labels are "mail", "example" and
  // "org". After the loop, label holds the last one.
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    // When no dot is left, npos as the count takes the rest of the domain.
    label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label is a leading, trailing or doubled dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return Unexpected{invalid_email("the domain is not a valid host name")};
    }
    for (const char c : label) {
      if (!is_lower_alnum(c) && c != '-') {
        return Unexpected{invalid_email("the domain is not a valid host name")};
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The last label is a top-level domain, never all digits (that would be an IP address).
  if (label.find_first_not_of("0123456789") == std::string_view::npos) {
    return Unexpected{invalid_email("the domain is not a valid host name")};
  }
  return address;
}

// Flooring system_clock to days gives the UTC calendar date, written as "YYYY-MM-DD", e.g.
// "2024-03-07". Ten characters plus the terminator fit in the buffer.
std::string utc_day(std::chrono::system_clock::time_point t) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// Recent successful logins, so that every chat request does not cost an Argon2 run. An entry is a
// keyed BLAKE2b of the account's id, its stored hash and the password, under a key made at random
// for this process: the cache never holds the password, and an entry is worthless outside it.
struct Accounts::State {
  explicit State(const AccountRules& rules)
      : hasher(rules.pwhash_ops, rules.pwhash_mem, rules.max_hashing_at_once,
               rules.max_hashing_waiting) {
    // The key is new in each process, so no MAC outlives the process that made it.
    crypto_generichash_keygen(cache_key.data());
    // A hash of a random password with the current cost, checked in place of an account's when
    // the user is unknown. Should making it fail (no memory), the unknown user is refused at once,
    // as before.
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    char text[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(text, reinterpret_cast<const char*>(secret), sizeof secret,
                          rules.pwhash_ops, rules.pwhash_mem) == 0) {
      dummy_hash = text;
    }
    // The random secret is wiped whether or not hashing succeeded; only its hash is kept.
    sodium_memzero(secret, sizeof secret);
  }

  using Mac = std::array<unsigned char, crypto_generichash_BYTES>;
  struct Entry {
    Mac mac;
    std::chrono::system_clock::time_point expires;
  };

  // The stored hash is part of the input, so a password change changes the MAC and stale entries
  // stop matching. Without length prefixes, id "ab" with hash "c" and id "a" with hash "bc" would
  // feed BLAKE2b the same bytes.
  Mac mac(const AccountRecord& account, std::string_view password) const {
    crypto_generichash_state st;
    crypto_generichash_init(&st, cache_key.data(), cache_key.size(), crypto_generichash_BYTES);
    // Each part is preceded by its length, so that no two different triples give the same input.
    for (const std::string_view part :
         {std::string_view(account.id), std::string_view(account.password_hash), password}) {
      const auto size = static_cast<std::uint64_t>(part.size());
      crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&size), sizeof size);
      crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(part.data()),
                                part.size());
    }
    Mac out{};
    crypto_generichash_final(&st, out.data(), out.size());
    return out;
  }

  // Reports a hit only if an entry exists, has not expired and its MAC matches; the MAC comparison
  // runs in constant time.
  bool cached(const std::string& id, const Mac& m, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex);
    const auto it = cache.find(id);
    if (it == cache.end()) return false;
    return it->second.expires > now &&
           sodium_memcmp(it->second.mac.data(), m.data(), m.size()) == 0;
  }

  // A known id is simply overwritten, with its expiry pushed back five minutes. A new id into a
  // full map first sweeps expired entries, then, if needed, drops whichever entry begin() gives,
  // which is not necessarily the oldest.
  void remember(const std::string& id, const Mac& m, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex);
    if (cache.size() >= kCheckCacheSize && !cache.contains(id)) {
      std::erase_if(cache, [&](const auto& item) { return item.second.expires <= now; });
      // Still full of live entries: drop one; the account only pays one Argon2 run again.
      if (cache.size() >= kCheckCacheSize) cache.erase(cache.begin());
    }
    cache[id] = Entry{m, now + kCheckCacheLife};
  }

  PasswordHasher hasher;
  std::string dummy_hash;
  std::array<unsigned char, crypto_generichash_KEYBYTES> cache_key{};
  // Guards only the cache; hasher, dummy_hash and cache_key are set in the constructor and never
  // written again.
  std::mutex mutex;
  std::unordered_map<std::string, Entry> cache;
};

Accounts::Accounts(ProxyStore& store, Mailer& mailer, Clock clock, AccountRules rules)
    : store_(store), mailer_(mailer), clock_(std::move(clock)), rules_(rules) {
  // Safe to call repeatedly; it only fails when the system offers no randomness at all, and no
  // code or salt may be made then.
  if (sodium_init() < 0) {
    std::fputs("pebblet-proxy: libsodium could not start (no system randomness)\n", stderr);
    std::abort();
  }
  // State is built only after sodium_init, since its constructor draws a random key and secret.
  state_ = std::make_unique<State>(rules_);
}

Accounts::~Accounts() = default;

// Order: validate the address, refuse a registered one, sweep expired codes, store the new code
// hash, then mail the code. The plain code is wiped on every path once it is no longer needed.
Expected<void, ProxyError> Accounts::request_code(std::string_view email) {
  auto address = normalise_email(email);
  if (!address) return Unexpected{std::move(address.error())};
  auto existing = store_.account_by_email(*address);
  if (!existing) return Unexpected{std::move(existing.error())};
  if (*existing) return Unexpected{ProxyError{Kind::Exists, "Account already exists"}};

  const std::int64_t now = unix_seconds(clock_());
  if (auto swept = store_.delete_expired_codes(now); !swept) return swept;

  char code[kCodeDigits + 1];
  // randombytes_uniform gives 0 to 999999 evenly, and %06u pads it, e.g. 42 becomes "000042".
  std::snprintf(code, sizeof code, "%06u", randombytes_uniform(1000000));
  CodeRecord record;
  record.salt.resize(kCodeSaltBytes);
  randombytes_buf(record.salt.data(), record.salt.size());
  record.code_hash = hash_code(code, record.salt);
  record.created_at = now;
  record.expires_at =
      now + std::chrono::duration_cast<std::chrono::seconds>(rules_.code_life).count();
  // The cutoff passed is now minus code_interval; a false result means the store declined because
  // of a recent code and is reported as TooSoon.
  auto stored = store_.put_code_unless_recent(*address, record, now - rules_.code_interval.count());
  if (!stored) {
    sodium_memzero(code, sizeof code);
    return Unexpected{std::move(stored.error())};
  }
  if (!*stored) {
    sodium_memzero(code, sizeof code);
    return Unexpected{ProxyError{
        Kind::TooSoon,
        "a code was sent to this address moments ago; wait a minute before asking for another"}};
  }

  auto sent = mailer_.send_code(*address, code);
  sodium_memzero(code, sizeof code);
  if (sent) return {};
  // No code reached the user, so none is kept: the next request may come at once.
  (void)store_.delete_code(*address, record.code_hash);
  std::fprintf(stderr, "pebblet-proxy: a code could not be sent: %s\n",
               sent.error().message.c_str());
  // A refused address becomes Invalid, so the user checks the address instead of retrying.
  if (sent.error().address_refused) {
    return Unexpected{ProxyError{
        Kind::Invalid, "the mail server does not accept this address; check it for typos"}};
  }
  return Unexpected{ProxyError{Kind::Unavailable,
                               "the code could not be sent by mail right now; try again later"}};
}

Expected<std::string, ProxyError> Accounts::verify(std::string_view email, std::string_view code,
                                                   std::string_view password) {
  auto address = normalise_email(email);
  if (!address) return Unexpected{std::move(address.error())};
  // Checked before the code, so that a too-short password does not use up one of its tries.
  if (!is_valid_utf8(password)) {
    return Unexpected{ProxyError{Kind::Invalid, "the password is not valid UTF-8 text"}};
  }
  if (count_scalars(password) < rules_.min_password) {
    return Unexpected{ProxyError{Kind::Invalid, "the password must be at least " +
                                                    std::to_string(rules_.min_password) +
                                                    " characters long"}};
  }
  auto existing = store_.account_by_email(*address);
  if (!existing) return Unexpected{std::move(existing.error())};
  if (*existing) return Unexpected{ProxyError{Kind::Exists, "Account already exists"}};

  // A try is spent before the comparison, so every guess counts, right or wrong. An empty result
  // is refused with the same message as a mismatch, so the caller cannot tell them apart.
  auto tried = store_.take_code_try(*address, unix_seconds(clock_()), rules_.max_tries);
  if (!tried) return Unexpected{std::move(tried.error())};
  const ProxyError refused{Kind::Refused, "the code is wrong or no longer valid"};
  if (!*tried) return Unexpected{refused};
  const CodeRecord& stored = **tried;
  const auto given = hash_code(code, stored.salt);
  // The size check ensures sodium_memcmp never reads past the end of the stored hash.
  if (stored.code_hash.size() != given.size() ||
      sodium_memcmp(stored.code_hash.data(), given.data(), given.size()) != 0) {
    return Unexpected{refused};
  }

  auto hash = state_->hasher.hash(password);
  if (!hash) return Unexpected{std::move(hash.error())};
  // The account gets a fresh random UUID as its id, and the clock is read again for its creation
  // time.
  AccountRecord account{new_uuid_v4(), *address, std::move(*hash), unix_seconds(clock_())};
  auto inserted = store_.insert_account_if_new(account);
  if (!inserted) return Unexpected{std::move(inserted.error())};
  // Another registration of the same address finished first.
  if (!*inserted) return Unexpected{ProxyError{Kind::Exists, "Account already exists"}};
  // The account exists now; a code left behind by a failure here could only meet Exists later.
  (void)store_.delete_code(*address, stored.code_hash);
  return std::move(account.id);
}

// Creates a fixed account, or checks it if it already exists. An id without "@" makes authenticate
// look it up by id. Its address is id plus "@local", e.g. "admin@local"; normalise_email refuses
// that, since the domain has no dot, so this address can neither be registered nor used to log in.
Expected<void, ProxyError> Accounts::ensure_owner(std::string_view account_id,
                                                  std::string_view password) {
  if (account_id.empty() || account_id.find('@') != std::string_view::npos || password.empty()) {
    return Unexpected{
        ProxyError{Kind::Invalid, "the owner account needs an id without @ and a password"}};
  }
  auto found = store_.account_by_id(account_id);
  if (!found) return Unexpected{std::move(found.error())};
  if (*found) {
    // An existing owner is never rehashed; its stored password must match the one given.
    const auto same = state_->hasher.matches((*found)->password_hash, password);
    if (!same) return Unexpected{same.error()};
    if (!*same) {
      return Unexpected{
          ProxyError{Kind::Unauthorized, "the owner account exists with another password"}};
    }
    return {};
  }
  auto hash = state_->hasher.hash(password);
  if (!hash) return Unexpected{std::move(hash.error())};
  AccountRecord account{std::string(account_id), std::string(account_id) + "@local",
                        std::move(*hash), unix_seconds(clock_())};
  auto inserted = store_.insert_account_if_new(account);
  if (!inserted) return Unexpected{std::move(inserted.error())};
  if (!*inserted) return Unexpected{ProxyError{Kind::Exists, "Account already exists"}};
  return {};
}

Expected<std::string, ProxyError> Accounts::authenticate(std::string_view user,
                                                         std::string_view password) {
  if (user.empty()) return Unexpected{wrong_login()};
  Expected<std::optional<AccountRecord>, ProxyError> found = std::optional<AccountRecord>{};
  // An "@" decides between address and id lookup; UUID ids and owner ids never contain one.
  if (user.find('@') != std::string_view::npos) {
    auto address = normalise_email(user);
    // A malformed address is reported as a wrong login, not as Invalid, so it reveals nothing
    // more.
    if (!address) return Unexpected{wrong_login()};
    found = store_.account_by_email(*address);
  } else {
    found = store_.account_by_id(user);
  }
  if (!found) return Unexpected{std::move(found.error())};
  if (!*found) {
    // The result is discarded: the hash check on the dummy runs so that an unknown user takes
    // about as long as a known one. Only a hasher error is passed on.
    const auto spent = state_->hasher.matches(state_->dummy_hash, password);
    if (!spent) return Unexpected{spent.error()};
    return Unexpected{wrong_login()};
  }
  const AccountRecord& account = **found;

  const auto now = clock_();
  // The MAC is computed before the cache lookup, so a hit skips the costly hash check altogether.
  const auto mac = state_->mac(account, password);
  if (state_->cached(account.id, mac, now)) return account.id;
  const auto same = state_->hasher.matches(account.password_hash, password);
  if (!same) return Unexpected{same.error()};
  if (!*same) return Unexpected{wrong_login()};
  // Only successes are cached; every wrong password goes through the full hash check.
  state_->remember(account.id, mac, now);
  return account.id;
}

// Each call takes one unit from the account's count for the current UTC day, up to
// daily_allowance; once the count is used up, LimitExceeded is returned.
Expected<void, ProxyError> Accounts::take_allowance(const std::string& account_id) {
  auto granted = store_.take_unit(account_id, utc_day(clock_()), rules_.daily_allowance);
  if (!granted) return Unexpected{std::move(granted.error())};
  if (!*granted) {
    return Unexpected{ProxyError{
        Kind::LimitExceeded, "the daily allowance of this account is used up until midnight UTC"}};
  }
  return {};
}

}  // namespace pebblet::proxy
