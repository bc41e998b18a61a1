/*
 * Checks how proxy credentials are kept in a vault under kProxyCredentialsKey. set_credentials
 * writes them as compact JSON, get_credentials parses that text back into an optional
 * ProxyCredentials, and clear_credentials removes the item. Each test works on a fresh MemoryVault
 * and writes or inspects the raw stored text around those calls. Together they cover the exact
 * stored form, how each kind of stored text reads back, store failures and text that is not UTF-8.
 */
#include "account/credentials.hpp"

#include <gtest/gtest.h>

#include "platform/memory_vault.hpp"

namespace pebblet {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void store_text(const std::string& text) { ASSERT_TRUE(vault.write(kProxyCredentialsKey, text)); }
  // Dereferences the vault's read result without checking it, so it is only called while the vault
  // is not set to fail; the store-failure test clears the failure before using it.
  std::optional<std::string> stored_text() { return *vault.read(kProxyCredentialsKey); }

  MemoryVault vault;
};

TEST_F(CredentialsTest, WritesCompactJsonWithAccountIdThenPassword) {
  // Quotes, a backslash and Japanese text check escaping: quotes and backslashes are escaped while
  // the Japanese characters stay raw UTF-8, and the spaces around the id survive the round trip.
  ASSERT_TRUE(set_credentials(vault, {" id \"quoted\" ", "pass\\word 日本"}));
  EXPECT_EQ(stored_text(), R"({"account_id":" id \"quoted\" ","password":"pass\\word 日本"})");
  auto read = get_credentials(vault);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (ProxyCredentials{" id \"quoted\" ", "pass\\word 日本"}));
}

TEST_F(CredentialsTest, ReadsEachKindOfStoredText) {
  struct Case {
    const char* stored;
    std::optional<ProxyCredentials> expected;  // when the read succeeds
    const char* json_error = nullptr;          // when it fails: the message after "json error: "
  };
  // An empty or whitespace-only account id, including Unicode whitespace, or an empty password
  // reads as success with no credentials. Text that does not parse into the two string fields is a
  // Json error, and a duplicated key is refused even though unknown keys are ignored.
  const Case cases[] = {
      {R"({"account_id":"  a@b.c ","password":"p"})", ProxyCredentials{"  a@b.c ", "p"}},
      {R"({"password":"p","account_id":"a"})", ProxyCredentials{"a", "p"}},
      {R"({"account_id":"a","password":"p","extra":[1,2]})", ProxyCredentials{"a", "p"}},
      {R"({"account_id":"a","password":" "})", ProxyCredentials{"a", " "}},  // not trimmed
      {R"({"account_id":"","password":"p"})", std::nullopt},
      {R"({"account_id":" \t\n","password":"p"})", std::nullopt},
      {"{\"account_id\":\"\u3000\",\"password\":\"p\"}", std::nullopt},  // ideographic space
      {R"({"account_id":"a","password":""})", std::nullopt},
      {"not json", std::nullopt, ""},
      {"", std::nullopt, ""},
      {R"({"account_id":"a"})", std::nullopt, "missing field `password`"},
      {R"({"password":"p"})", std::nullopt, "missing field `account_id`"},
      {R"({"account_id":"a","password":null})", std::nullopt, "invalid type: null"},
      {R"({"account_id":5,"password":"p"})", std::nullopt, "invalid type"},
      {R"(["a","p"])", std::nullopt, "expected struct ProxyCredentials"},
      {R"({"account_id":"a","password":"p","password":"q"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    store_text(c.stored);
    auto read = get_credentials(vault);
    // A null json_error marks a successful read, whether or not it yields credentials.
    if (c.json_error == nullptr) {
      ASSERT_TRUE(read) << c.stored << ": " << read.error().display();
      EXPECT_EQ(*read, c.expected) << c.stored;
      EXPECT_EQ(stored_text(), c.stored) << "reading never changes the item";
    } else {
      ASSERT_FALSE(read) << c.stored;
      EXPECT_EQ(read.error().kind(), QuilloError::Kind::Json) << c.stored;
      EXPECT_EQ(read.error().display().rfind("json error: ", 0), 0u) << read.error().display();
      // An empty json_error matches any message, since finding an empty string returns 0, so those
      // cases check only the error kind and prefix.
      EXPECT_NE(read.error().text().find(c.json_error), std::string::npos)
          << c.stored << ": " << read.error().text();
    }
  }
}

TEST_F(CredentialsTest, NothingStoredReadsAsNoneAndClearsAsSuccess) {
  auto read = get_credentials(vault);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(*read);
  // Clearing twice shows that removing an absent item still succeeds.
  EXPECT_TRUE(clear_credentials(vault));
  EXPECT_TRUE(clear_credentials(vault));
}

TEST_F(CredentialsTest, StoringOrClearingReplacesAnUnreadableItem) {
  store_text("{broken");
  ASSERT_TRUE(set_credentials(vault, {"a", "p"}));
  EXPECT_EQ(stored_text(), R"({"account_id":"a","password":"p"})");

  store_text("{broken");
  ASSERT_TRUE(clear_credentials(vault));
  EXPECT_EQ(stored_text(), std::nullopt);
}

// Every operation turns the store's failure into the plain-message error carrying its text, of
// the kind that tells the user to start or unlock their keyring.
TEST_F(CredentialsTest, StoreFailuresBecomePlainMessageErrors) {
  store_text(R"({"account_id":"a","password":"p"})");
  // From here every vault operation fails with this text until fail_with(std::nullopt).
  vault.fail_with("the keyring is locked");
  const QuilloError expected =
      QuilloError::message("the keyring is locked").with_code("keyring_unavailable");

  auto read = get_credentials(vault);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), expected);
  EXPECT_EQ(read.error().display(), "xdg path error: the keyring is locked");

  auto set = set_credentials(vault, {"b", "q"});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), expected);

  auto cleared = clear_credentials(vault);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), expected);

  vault.fail_with(std::nullopt);
  EXPECT_EQ(stored_text(), R"({"account_id":"a","password":"p"})") << "nothing changed";
}

TEST_F(CredentialsTest, RefusesToStoreTextThatIsNotUtf8) {
  store_text(R"({"account_id":"a","password":"p"})");
  // The byte 0xff never occurs in UTF-8, and 0xc3 is a lead byte with no continuation byte after
  // it.
  for (const ProxyCredentials& bad :
       {ProxyCredentials{"a\xff", "p"}, ProxyCredentials{"a", "\xc3"}}) {
    auto set = set_credentials(vault, bad);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), QuilloError::Kind::Json);
  }
  // The refusal comes before any write, so the earlier item is left as it was.
  EXPECT_EQ(stored_text(), R"({"account_id":"a","password":"p"})");
}

}  // namespace
}  // namespace pebblet
