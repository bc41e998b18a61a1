// The proxy account through the real Secret Service: what a reader sees for each kind of stored
// item, and that storing or clearing gets past an item nobody can read.

#include <gtest/gtest.h>

#include "account/credentials.hpp"
#include "keyring_support.hpp"

namespace pebblet {
namespace {

// Uses the real Secret Service through make_secret_service_vault; SetUp clears the proxy item, so
// each test starts with nothing stored, whatever an earlier run left.
class CredentialsKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clear_credentials(*vault)); }

  // Writes raw text under the credentials key, bypassing set_credentials, so tests can store
  // records that set_credentials would never write.
  void store_text(const std::string& text) {
    ASSERT_TRUE(vault->write(kProxyCredentialsKey, text));
  }

  // Returns the raw stored text; a failed read records a test failure and yields nullopt, the same
  // as nothing stored.
  std::optional<std::string> stored_text() {
    auto text = vault->read(kProxyCredentialsKey);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::nullopt;
  }

  std::unique_ptr<Vault> vault = make_secret_service_vault();
};

TEST_F(CredentialsKeyringTest, StoredAccountReadsBackExactlyWithItsSpaces) {
  const ProxyCredentials account{"  user@example.com ", "p@ss word"};
  ASSERT_TRUE(set_credentials(*vault, account));
  // The spaces around the account id are stored and read back as they were, not trimmed.
  EXPECT_EQ(stored_text(), R"({"account_id":"  user@example.com ","password":"p@ss word"})");
  auto read = get_credentials(*vault);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, account);
}

TEST_F(CredentialsKeyringTest, WritingReplacesTheAccount) {
  ASSERT_TRUE(set_credentials(*vault, {"first", "one"}));
  ASSERT_TRUE(set_credentials(*vault, {"second", "two"}));
  auto read = get_credentials(*vault);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (ProxyCredentials{"second", "two"}));
  // A second write replaces the item instead of adding another next to it.
  EXPECT_EQ(test::find_items(kProxyCredentialsKey).size(), 1u);
}

TEST_F(CredentialsKeyringTest, NothingStoredAndUnusableRecordsReadAsNone) {
  auto none = get_credentials(*vault);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);

  // A whitespace-only account id or an empty password reads as no account rather than as an error,
  // and the record is not deleted.
  for (const std::string text :
       {R"({"account_id":"   ","password":"secret"})", R"({"account_id":"user","password":""})"}) {
    store_text(text);
    auto read = get_credentials(*vault);
    ASSERT_TRUE(read) << text << ": " << read.error().display();
    EXPECT_FALSE(*read) << text;
    EXPECT_EQ(stored_text(), text) << "an unusable record stays in place";
  }
}

TEST_F(CredentialsKeyringTest, ExtraKeysAreIgnored) {
  store_text(R"({"account_id":"user","password":"secret","plan":"pro"})");
  auto read = get_credentials(*vault);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (ProxyCredentials{"user", "secret"}));
}

// An item that is not a credentials record blocks every reader until it is replaced or cleared.
TEST_F(CredentialsKeyringTest, UnreadableItemFailsUntilStoredOverOrCleared) {
  // Each text is stored twice, once repaired by set_credentials and once by clear_credentials; a
  // record without a password is a Json error, unlike an empty password, which reads as none.
  for (const std::string text : {"not json at all", R"({"account_id":"user"})"}) {
    for (bool repair_by_storing : {true, false}) {
      store_text(text);
      auto read = get_credentials(*vault);
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().kind(), QuilloError::Kind::Json);
      EXPECT_EQ(read.error().display().rfind("json error: ", 0), 0u) << read.error().display();

      if (repair_by_storing) {
        ASSERT_TRUE(set_credentials(*vault, {"user", "new"}));
        auto repaired = get_credentials(*vault);
        ASSERT_TRUE(repaired) << repaired.error().display();
        EXPECT_EQ(*repaired, (ProxyCredentials{"user", "new"}));
      } else {
        ASSERT_TRUE(clear_credentials(*vault));
        auto repaired = get_credentials(*vault);
        ASSERT_TRUE(repaired) << repaired.error().display();
        EXPECT_FALSE(*repaired);
      }
    }
  }
}

// Bytes that are not UTF-8 are a store failure (the plain-message error), not a JSON one; the
// bytes never appear in the message.
TEST_F(CredentialsKeyringTest, ItemThatIsNotTextIsAStoreFailureThatClearingRepairs) {
  // Planted directly rather than through the vault's write; MARKER checks that the message never
  // echoes the stored bytes.
  test::plant_item(kProxyCredentialsKey, "{\"account_id\":\"MARKER\xff\"}");
  auto read = get_credentials(*vault);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), QuilloError::Kind::Message);
  EXPECT_EQ(read.error().display().find("MARKER"), std::string::npos) << read.error().display();
  ASSERT_TRUE(clear_credentials(*vault));
  auto cleared = get_credentials(*vault);
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_FALSE(*cleared);
}

// Clearing when nothing is stored still succeeds, and afterwards no item is left under the key.
TEST_F(CredentialsKeyringTest, ClearingTwiceSucceedsBothTimes) {
  ASSERT_TRUE(set_credentials(*vault, {"user", "secret"}));
  EXPECT_TRUE(clear_credentials(*vault));
  EXPECT_TRUE(clear_credentials(*vault));
  EXPECT_TRUE(test::find_items(kProxyCredentialsKey).empty());
}

}  // namespace
}  // namespace pebblet
