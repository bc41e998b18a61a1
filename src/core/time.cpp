#include "core/time.hpp"

#include <cstdio>

namespace pebblet {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto day_point = floor<days>(sys_time<nanoseconds>(ns_total));
  const year_month_day ymd{day_point};
  const hh_mm_ss<nanoseconds> tod{sys_time<nanoseconds>(ns_total) - day_point};

  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                        int(tod.minutes().count()), int(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  auto frac = tod.subseconds().count();
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    f.erase(f.find_last_not_of('0') + 1);
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string compact_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day_point = floor<days>(t);
  const year_month_day ymd{day_point};
  const hh_mm_ss<seconds> tod{floor<seconds>(t) - day_point};
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", int(ymd.year()),
                              unsigned(ymd.month()), unsigned(ymd.day()),
                              int(tod.hours().count()), int(tod.minutes().count()),
                              int(tod.seconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace pebblet
