#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"

namespace pebblet {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

class Base64Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Base64Vectors, EncodesAndDecodesBothWays) {
  EXPECT_EQ(base64_encode(GetParam().bytes), GetParam().text);
  EXPECT_EQ(base64_decode(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648AndBinary, Base64Vectors,
                         ::testing::Values(Vector{"", ""}, Vector{"f", "Zg=="},
                                           Vector{"fo", "Zm8="}, Vector{"foo", "Zm9v"},
                                           Vector{"foob", "Zm9vYg=="}, Vector{"fooba", "Zm9vYmE="},
                                           Vector{"foobar", "Zm9vYmFy"},
                                           // The two characters that differ between alphabets.
                                           Vector{"\xfb\xff", "+/8="},
                                           Vector{std::string("\0\0\0", 3), "AAAA"}));

TEST(Base64, EveryByteValueSurvivesARoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t cut = 0; cut < 4; ++cut) {
    const auto piece = bytes.substr(cut);
    EXPECT_EQ(base64_decode(base64_encode(piece)), piece) << "cut " << cut;
  }
}

class Base64Refused : public ::testing::TestWithParam<std::string> {};

TEST_P(Base64Refused, IsNotDecoded) {
  EXPECT_EQ(base64_decode(GetParam()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(NonCanonicalOrForeign, Base64Refused,
                         ::testing::Values("Zg",          // padding left out
                                           "Zg=",         // padding cut short
                                           "Zm9vY",       // length not a multiple of four
                                           "Zh==",        // unused bits set before "=="
                                           "Zm9=",        // unused bits set before "="
                                           "Zg==\n",      // trailing line break
                                           "Zm9v\nYmFy",  // line break inside
                                           "Zm9v\r\n",    // CRLF
                                           " Zm9v",       // leading space
                                           "Zm9v YmFy",   // space inside
                                           "Zg==Zg==",    // padding in the middle
                                           "Z===",        // too much padding
                                           "====",        // padding only
                                           "Zm9-",        // URL-safe alphabet
                                           "Zm9_",        // URL-safe alphabet
                                           "Zm9v\xc3\xa9"
                                           "AA"  // a byte outside ASCII
                                           ));

}  // namespace
}  // namespace pebblet
