#pragma once

// Finding a secret in text that a server may have repeated in any of the escaped forms servers
// and frameworks write: JSON string escapes (`\u00e4`, `\u003c`, `\/`, a surrogate pair), HTML
// character references (`&#228;`, `&#xe4;`, `&lt;`), URL percent-encoding (`%3D` for the "=" of a
// Base64 token, "+" for a space) and any of these applied more than once (double JSON escaping).
// Matching on a redacted copy cannot keep up with every spelling, so callers ask found_in() and
// then keep the whole text out of sight instead of trying to cut the secret from it.

#include <string>
#include <string_view>
#include <vector>

namespace pebblet {

class SecretScan {
 public:
  SecretScan() = default;
  // Empty secrets are ignored: they would be "found" everywhere.
  explicit SecretScan(const std::vector<std::string>& secrets);

  bool empty() const { return secrets_.empty(); }

  // True when `text`, read as is or with up to four rounds of the decodings above, holds one of
  // the secrets.
  bool found_in(std::string_view text) const;

  // `text` with every occurrence of a secret as sent, inside a JSON string (with or without "/"
  // escaped) or percent-encoded replaced by "[redacted]". Other spellings may remain: check the
  // result with found_in() before showing it.
  std::string redact(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // each as sent, and with its spaces written as "+"
  std::vector<std::string> forms_;    // what redact() replaces, longest first
};

// One round of the decodings SecretScan undoes, over the whole text: JSON escapes, HTML character
// references and percent-encoding. Anything that is not a complete escape is copied unchanged.
std::string decode_escapes_once(std::string_view text);

}  // namespace pebblet
