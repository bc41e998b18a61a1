#include "core/time.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <regex>
#include <string>

namespace pebblet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct TimeCase {
  const char* name;
  system_clock::time_point at;
  const char* text;
};
// Named in test listings by the case name rather than a byte dump.
void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr auto kBase = sys_days{2025y / January / 31} + 9h + 5min + 7s;

class Rfc3339Utc : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339Utc, FormatsSecondsAndOnlyANonZeroFraction) {
  EXPECT_EQ(rfc3339_utc(GetParam().at), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339Utc,
    ::testing::Values(
        TimeCase{"WholeSecond", kBase, "2025-01-31T09:05:07Z"},
        TimeCase{"QuarterSecond", kBase + 250ms, "2025-01-31T09:05:07.25Z"},
        TimeCase{"OneNanosecond", kBase + 1ns, "2025-01-31T09:05:07.000000001Z"},
        TimeCase{"AllNineDigits", kBase + 123456789ns, "2025-01-31T09:05:07.123456789Z"},
        TimeCase{"Microseconds", kBase + 120us, "2025-01-31T09:05:07.00012Z"},
        TimeCase{"Midnight", sys_days{2024y / February / 29}, "2024-02-29T00:00:00Z"},
        TimeCase{"LastNanosecondOfDay", sys_days{2024y / December / 31} + 24h - 1ns,
                 "2024-12-31T23:59:59.999999999Z"},
        // The clock counts nanoseconds in 64 bits, so it spans the years 1678 to 2262 only and
        // every year it can hold has four digits.
        TimeCase{"FarPast", sys_days{1700y / March / 4} + 1h, "1700-03-04T01:00:00Z"},
        TimeCase{"FarFuture", sys_days{2262y / January / 1} + 1s, "2262-01-01T00:00:01Z"},
        TimeCase{"BeforeTheEpoch", sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms,
                 "1969-12-31T23:59:59.5Z"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CompactUtc, DropsTheFractionAndTheSeparators) {
  const TimeCase cases[] = {
      {"WholeSecond", kBase, "20250131T090507Z"},
      {"FractionDropped", kBase + 999ms, "20250131T090507Z"},
      {"LastSecondOfYear", sys_days{2024y / December / 31} + 24h - 1ns, "20241231T235959Z"},
      {"BeforeTheEpoch", sys_days{1969y / December / 31} + 23h + 500ms, "19691231T230000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_utc(c.at), c.text) << c.name;
}

TEST(Rfc3339UtcNow, HasTheTimestampShape) {
  static const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)");
  EXPECT_TRUE(std::regex_match(rfc3339_utc_now(), shape));
}

}  // namespace
}  // namespace pebblet
