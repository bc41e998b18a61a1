#include "core/ids.hpp"

#include <glib.h>

namespace pebblet {

std::string new_uuid_v4() {
  gchar* s = g_uuid_string_random();
  std::string out(s);
  g_free(s);
  return out;
}

}  // namespace pebblet
