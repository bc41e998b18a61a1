#pragma once

#include <chrono>
#include <string>

namespace pebblet {

// UTC RFC 3339 text: seconds always, then "." and the nanoseconds with trailing zeros removed
// only when the fraction is non-zero, then "Z" (2025-01-31T09:05:07.25Z).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

// UTC time to the second in ISO 8601's basic form, for file names: 20250131T090507Z.
std::string compact_utc(std::chrono::system_clock::time_point t);

}  // namespace pebblet
