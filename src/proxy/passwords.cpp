#include "proxy/passwords.hpp"

#include <sodium.h>

#include <algorithm>

namespace pebblet::proxy {
namespace {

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

}  // namespace

PasswordHasher::PasswordHasher(unsigned long long ops, std::size_t mem, int max_at_once)
    : ops_(ops), mem_(mem), slots_(std::max(1, max_at_once)) {}

Expected<std::string, ProxyError> PasswordHasher::hash(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  Turn turn(slots_);
  if (crypto_pwhash_str(out, password.data(), password.size(), ops_, mem_) != 0) {
    // libsodium's only failure here is memory it could not get.
    return Unexpected{
        ProxyError{ProxyError::Kind::Internal, "hashing the password failed: not enough memory"}};
  }
  return std::string(out);
}

bool PasswordHasher::matches(const std::string& stored, std::string_view password) {
  if (stored.size() >= crypto_pwhash_STRBYTES) return false;
  Turn turn(slots_);
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

}  // namespace pebblet::proxy
