#include "proxy/passwords.hpp"

#include <sodium.h>

#include <algorithm>

namespace pebblet::proxy {
namespace {

// A place among the callers let in (running or waiting), held for the caller's lifetime; not
// `admitted()` when every place is taken.
class Admission {
 public:
  Admission(std::atomic<int>& count, int max) : count_(count) {
    admitted_ = count_.fetch_add(1) < max;
    if (!admitted_) count_.fetch_sub(1);
  }
  ~Admission() {
    if (admitted_) count_.fetch_sub(1);
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::atomic<int>& count_;
  bool admitted_ = false;
};

// Holds one of the hasher's turns for its lifetime.
class Turn {
 public:
  explicit Turn(std::counting_semaphore<>& slots) : slots_(slots) { slots_.acquire(); }
  ~Turn() { slots_.release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::counting_semaphore<>& slots_;
};

ProxyError busy() {
  return ProxyError{ProxyError::Kind::Unavailable, "busy checking passwords, try again shortly",
                    std::chrono::seconds(1)};
}

}  // namespace

PasswordHasher::PasswordHasher(unsigned long long ops, std::size_t mem, int max_at_once,
                               int max_waiting)
    : ops_(ops),
      mem_(mem),
      max_admitted_(std::max(1, max_at_once) + std::max(0, max_waiting)),
      slots_(std::max(1, max_at_once)) {}

Expected<std::string, ProxyError> PasswordHasher::hash(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  const Admission admission(admitted_, max_admitted_);
  if (!admission.admitted()) return Unexpected{busy()};
  Turn turn(slots_);
  if (crypto_pwhash_str(out, password.data(), password.size(), ops_, mem_) != 0) {
    // libsodium's only failure here is memory it could not get.
    return Unexpected{
        ProxyError{ProxyError::Kind::Internal, "hashing the password failed: not enough memory"}};
  }
  return std::string(out);
}

Expected<bool, ProxyError> PasswordHasher::matches(const std::string& stored,
                                                   std::string_view password) {
  if (stored.size() >= crypto_pwhash_STRBYTES) return false;
  const Admission admission(admitted_, max_admitted_);
  if (!admission.admitted()) return Unexpected{busy()};
  Turn turn(slots_);
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

}  // namespace pebblet::proxy
