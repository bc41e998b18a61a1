#include "core/utf8.hpp"

#include <glib.h>

namespace pebblet {

bool is_valid_utf8(std::string_view text) {
  // g_utf8_validate_len refuses every NUL byte, but NUL is a valid scalar value (JSON's "\u0000"
  // reaches us as one), so the pieces between NULs are validated one by one.
  for (;;) {
    const auto nul = text.find('\0');
    const auto piece = text.substr(0, nul);
    if (!g_utf8_validate_len(piece.data(), piece.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    text.remove_prefix(nul + 1);
  }
}

}  // namespace pebblet
