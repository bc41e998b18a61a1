#include "core/utf8.hpp"

#include <glib.h>

namespace pebblet {

bool is_valid_utf8(std::string_view text) {
  // g_utf8_validate_len accepts embedded NULs only with an explicit length, which is what we want:
  // NUL is a valid scalar value.
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

}  // namespace pebblet
