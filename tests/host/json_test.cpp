/*
 * Tests the JSON helpers in `core/json.hpp`. The strict parser refuses duplicate keys, over-deep
 * nesting and bad syntax. The typed readers check both kind and range. The error texts give a
 * place and types but not the text that was read. The pretty and compact dumpers are checked for
 * format and failure. Each test stands alone, and the depth cases run `check_json_depth` and
 * `parse_json_strict` side by side so the two must agree case by case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.hpp"

namespace pebblet {
namespace {

// The duplicates sit at the top level, inside a nested object and in the second element of an
// array, and each must fail with a text containing "duplicate field".
TEST(ParseJsonStrict, RefusesDuplicateKeysAtAnyDepth) {
  for (const char* text :
       {R"({"a":1,"a":2})", R"({"x":{"b":true,"b":false}})", R"([{"k":"v"},{"k":"v","k":"w"}])"}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("duplicate field"), std::string::npos) << parsed.error();
  }
}

// Duplicates are judged per object, so the same "k" in two inner objects and in the outer one is
// accepted.
TEST(ParseJsonStrict, SameKeyInSiblingObjectsIsFine) {
  auto parsed = parse_json_strict(R"({"a":{"k":1},"b":{"k":2},"k":3})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["b"]["k"], 2);
}

// Objects of many keys are read in linear time (a lookup per inserted key made 400 000 keys take
// minutes), keep their keys in the order written, and still refuse a key named twice however far
// apart the two are.
TEST(ParseJsonStrict, ManyKeysAreReadInOrderInLinearTime) {
  // Keys are written in descending order, k300000 down to k1, with value i. A sorted map would
  // start at "k1" instead of "k300000".
  constexpr int kKeys = 300000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    // When i is 0 this writes "k300000":0, and when i is 299999 it writes ,"k1":299999. That is
    // why k1 must read back as kKeys - 1.
    text += (i == 0 ? "\"k" : ",\"k") + std::to_string(kKeys - i) + "\":" + std::to_string(i);
  }
  const auto started = std::chrono::steady_clock::now();
  auto parsed = parse_json_strict(text + "}");
  // Generous for a loaded machine: quadratic reading took minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), std::size_t{kKeys});
  EXPECT_EQ(parsed->begin().key(), "k300000");
  EXPECT_EQ((*parsed)["k1"], kKeys - 1);
  // A byte-equal round trip shows that order and compact format are both kept.
  EXPECT_EQ(dump_compact(*parsed), text + "}");

  // The repeated k7 comes about 299 990 keys after its first use. The error names the key in
  // backticks and nothing else.
  auto twice = parse_json_strict(text + ",\"k7\":0}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `k7`");
}

TEST(ParseJsonStrict, ValuesOfEveryKindAreBuiltWhereTheyStand) {
  const std::string text =
      R"({"a":[1,-2,3.5,"s",true,false,null,{},[]],"b":{"c":{"d":[{"e":18446744073709551615}]}}})";
  auto parsed = parse_json_strict(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(dump_compact(*parsed), text);
  // -2 must be stored as a signed integer, while 18446744073709551615 only fits as unsigned.
  EXPECT_TRUE((*parsed)["a"][1].is_number_integer());
  EXPECT_TRUE((*parsed)["b"]["c"]["d"][0]["e"].is_number_unsigned());
  // A lone scalar or an empty array is valid JSON and must dump back unchanged.
  for (const char* scalar : {"7", "\"x\"", "null", "[]"}) {
    auto one = parse_json_strict(scalar);
    ASSERT_TRUE(one) << scalar;
    EXPECT_EQ(dump_compact(*one), scalar);
  }
}

TEST(ParseJsonStrict, ReportsSyntaxErrorsWithoutLibraryPrefix) {
  // The inputs are empty text, an unclosed object, a missing value, a trailing comma and an
  // invalid UTF-8 byte in a string. None of their errors may carry the library's exception prefix.
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "\"\xff\""}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
  }
}

TEST(ReadTypedValues, IntegersMustBeWholeAndInRange) {
  struct Case {
    const char* json;
    bool u32_ok;
    bool i32_ok;
    bool u64_ok;
  };
  // Accepted ranges are u32 0..4294967295, i32 -2147483648..2147483647 and u64
  // 0..18446744073709551615. Whole floats such as 5.0 and 5e0 are refused like strings, null and
  // booleans.
  const Case cases[] = {
      {"0", true, true, true},
      {"4294967295", true, false, true},
      {"4294967296", false, false, true},
      {"-1", false, true, false},
      {"-2147483648", false, true, false},
      {"-2147483649", false, false, false},
      {"18446744073709551615", false, false, true},
      {"18446744073709551616", false, false, false},  // parsed as a float
      {"5.0", false, false, false},
      {"5e0", false, false, false},
      {"\"5\"", false, false, false},
      {"null", false, false, false},
      {"true", false, false, false},
  };
  for (const auto& c : cases) {
    // Uses the plain parser, since only the readers are under test here.
    auto v = Json::parse(c.json);
    EXPECT_EQ(bool(read_u32(v)), c.u32_ok) << c.json;
    EXPECT_EQ(bool(read_i32(v)), c.i32_ok) << c.json;
    EXPECT_EQ(bool(read_u64(v)), c.u64_ok) << c.json;
  }
}

TEST(ReadTypedValues, NullIsAWrongTypeWithAClearText) {
  // Type errors follow the pattern "invalid type: <kind read>, expected <kind wanted>".
  auto s = read_string(Json(nullptr));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid type: null, expected a string");
  auto b = read_bool(Json("yes"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "invalid type: string, expected a boolean");
}

// A decoded answer may hold whatever a server echoed of the request. A decoding error names the
// place and the types, so the echoed value never reaches a text.
TEST(DecodingErrors, NameThePlaceAndTheTypeNeverTheValue) {
  const std::string secret = "Basic c2VjcmV0OnB3";
  // The first failing read of `fields` on the parsed body.
  auto first_error = [](const Json& json) -> std::string {
    // The order of the reads, not the key order in the body, decides which error is returned. In
    // the second case "id" is written before "n", yet "n" is the first to fail.
    if (auto ok = read_field(json, "ok", read_bool); !ok) return ok.error();
    if (auto n = read_field(json, "n", read_u32); !n) return n.error();
    if (auto id = read_field(json, "id", read_string); !id) return id.error();
    return {};
  };
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"string for a boolean", R"({"ok":")" + secret + R"(","n":1,"id":""})",
       "ok: invalid type: string, expected a boolean"},
      {"number out of range", R"({"ok":true,"id":"","n":-1)" + std::string(12, '7') + "}",
       "n: invalid value: integer out of range, expected u32"},
      {"map for a string", R"({"ok":true,"n":1,"id":{"echo":")" + secret + R"("}})",
       "id: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = parse_json_strict(c.body);
    ASSERT_TRUE(json) << json.error();
    const std::string error = first_error(*json);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(error.find("777"), std::string::npos);
  }
}

TEST(DecodingErrors, ParseErrorsKeepThePlaceButNotTheTextRead) {
  const std::string secret = "s3cret-password";
  // The bodies are not JSON at all, a bad escape, a raw control character and a bare word. Each
  // places the secret just before the fault.
  const std::string bodies[] = {
      "POST /auth/validate HTTP/1.1 Authorization: Basic " + secret,
      R"({"ok": ")" + secret + R"(\x"})",  // bad escape inside the echoed string
      R"({"ok": ")" + secret + std::string(1, '\x01') + "\"}",  // raw control character
      R"({"ok": )" + secret + "}",                              // a bare word
  };
  for (const auto& body : bodies) {
    auto parsed = parse_json_strict(body);
    ASSERT_FALSE(parsed) << body;
    // The error must keep a line and column but must not quote any of the text read around the
    // fault.
    EXPECT_NE(parsed.error().find("line 1, column"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find(secret), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("last read"), std::string::npos) << parsed.error();
  }
}

TEST(DecodingErrors, NestedPathsJoinFieldsAndIndexes) {
  // Wrappers apply from the inside out: "content" becomes "message.content", then
  // "[2].message.content", then the "choices" prefix is added.
  EXPECT_EQ(
      at_field("choices",
               at_index(2, at_field("message",
                                    at_field("content", "invalid type: null, expected a string")))),
      "choices[2].message.content: invalid type: null, expected a string");
  EXPECT_EQ(at_field("message", "missing field `role`"), "message: missing field `role`");
}

TEST(DumpPretty, TwoSpacesUtf8KeptNoTrailingNewline) {
  Json v = Json::object();
  v["name"] = "ずんだもん";
  v["n"] = Json::object({{"k", 1}});
  // `dump_pretty` returns a result, because it can fail on bad UTF-8.
  auto text = dump_pretty(v);
  ASSERT_TRUE(text);
  // Uses two-space indent, keeps UTF-8 unescaped, adds no final newline, and lists keys in
  // insertion order.
  EXPECT_EQ(*text, "{\n  \"name\": \"ずんだもん\",\n  \"n\": {\n    \"k\": 1\n  }\n}");
}

TEST(DumpPretty, InvalidUtf8IsAnErrorNotMangledOutput) {
  Json v = std::string("bad \xff byte");
  EXPECT_FALSE(dump_pretty(v));
  // The compact dump does not fail on the same value, and its output still holds the readable
  // part.
  EXPECT_NE(dump_compact(v).find("bad"), std::string::npos);
}

// `levels` arrays inside each other, with `inner` in the middle.
std::string nested(std::size_t levels, const std::string& inner = "") {
  // For example, nested(2, "1") gives "[[1]]".
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonDepth, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  const std::string kTooDeep = "nesting deeper than 256 levels";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"at the limit", nested(kMaxJsonDepth, "1"), true},
      {"one level too deep", nested(kMaxJsonDepth + 1), false},
      {"sixty thousand levels", nested(60000), false},
      {"two hundred thousand levels inside an object",
       "{\"x\":" + nested(200000) + ",\"choices\":[]}", false},
      {"brackets inside strings do not count", "[\"" + std::string(100000, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]",
       true},
      {"closers first cannot hide depth", std::string(1000, ']') + nested(kMaxJsonDepth + 1),
       false},
  };
  for (const auto& c : cases) {
    // The quick pre-check and the full parse must agree. Any refusal must carry exactly the
    // kTooDeep text.
    const auto checked = check_json_depth(c.text);
    EXPECT_EQ(bool(checked), c.ok) << c.name;
    const auto parsed = parse_json_strict(c.text);
    if (c.ok) {
      EXPECT_TRUE(parsed) << c.name << ": " << (parsed ? "" : parsed.error());
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), kTooDeep) << c.name;
    }
  }
}

TEST(JsonDepth, DeepButAllowedValuesCopyAndCompare) {
  std::string text;
  // kMaxJsonDepth - 1 objects around one array make exactly kMaxJsonDepth levels, which is the
  // allowed maximum.
  for (std::size_t i = 0; i < kMaxJsonDepth - 1; ++i) text += "{\"k\":";
  text += "[1]";
  for (std::size_t i = 0; i < kMaxJsonDepth - 1; ++i) text += "}";
  auto parsed = parse_json_strict(text);
  ASSERT_TRUE(parsed) << parsed.error();
  // Copying and comparing must also work at the deepest allowed nesting.
  const Json copy = *parsed;  // NOLINT: the copy is the point
  EXPECT_EQ(copy, *parsed);
  EXPECT_EQ(dump_compact(copy), text);
}

}  // namespace
}  // namespace pebblet
