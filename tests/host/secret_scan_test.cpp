// An echoing server may repeat a credential in whatever escaped spelling its framework writes;
// every one of them must be recognised, and ordinary text must not be mistaken for one.

#include <gtest/gtest.h>

#include <string>

#include "core/secret_scan.hpp"

namespace pebblet {
namespace {

const std::string kPassword = "pä<ss/w&rd \"x\"";
const std::string kToken = "YWNjLTQyOnDkPHNzL3cmcmQ=";  // a Basic token with "=" padding

TEST(SecretScan, FindsEverySpellingOfAnEchoedSecret) {
  const SecretScan scan({kPassword, kToken});
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"as sent", "you sent " + kPassword},
      {"JSON escaped", R"({"echo":"p\u00e4<ss/w&rd \"x\""})"},
      {"JSON upper-case hex", R"({"echo":"p\u00E4\u003Css\/w\u0026rd \"x\""})"},
      {"JSON every character", R"(\u0070\u00e4\u003c\u0073\u0073\u002f\u0077\u0026\u0072\u0064)"
                               R"(\u0020\u0022\u0078\u0022)"},
      {"JSON slash escaped", R"("p\u00e4<ss\/w&rd \"x\"")"},
      {"HTML entities", "p&#228;&lt;ss/w&amp;rd &quot;x&quot;"},
      {"HTML hex references", "p&#xe4;&#x3C;ss&#x2F;w&#38;rd &#34;x&#34;"},
      {"URL encoded", "p%C3%A4%3Css%2Fw%26rd%20%22x%22"},
      {"URL form encoded", "p%c3%a4%3css%2fw%26rd+%22x%22"},
      {"token with padding URL encoded", "auth=YWNjLTQyOnDkPHNzL3cmcmQ%3D"},
      {"double JSON escaping", R"({"echo":"{\"password\":\"p\\u00e4<ss/w&rd \\\"x\\\"\"}"})"},
      {"URL encoding inside JSON", R"({"q":"p%C3%A4%3Css%2Fw%26rd%20%22x%22"})"},
      {"surrogate pair kept whole", R"(\ud83d\ude00)" + kPassword},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(scan.found_in(c.text)) << c.name << ": " << c.text;
  }
}

TEST(SecretScan, OrdinaryTextAndNearMissesAreNotSecrets) {
  const SecretScan scan({kPassword, kToken});
  const std::string texts[] = {
      "",
      R"({"error":"Daily limit exceeded"})",
      "p&#228;&lt;ss/w&amp;rd",    // the password without its end
      "YWNjLTQyOnDkPHNzL3cmcmQ",   // the token without its padding
      "%ZZ & &#xZZ; \\u12 \\q %",  // broken escapes are copied, not decoded
  };
  for (const auto& text : texts) EXPECT_FALSE(scan.found_in(text)) << text;
  EXPECT_FALSE(SecretScan({""}).found_in("anything"));  // an empty secret matches nothing
}

TEST(SecretScan, RedactsTheCommonSpellingsAndLeavesTheRest) {
  const SecretScan scan({"sk-upstream/key"});
  EXPECT_EQ(scan.redact(R"(Bearer sk-upstream/key; "sk-upstream\/key"; sk-upstream%2Fkey)"),
            R"(Bearer [redacted]; "[redacted]"; [redacted])");
  EXPECT_EQ(scan.redact("nothing here"), "nothing here");
}

}  // namespace
}  // namespace pebblet
