#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "account/credentials.hpp"
#include "account/proxy_auth.hpp"
#include "app/account_commands.hpp"
#include "app/app_state.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

using testing::FakeReply;
using testing::FakeServer;

constexpr const char* kStoredItem = R"({"account_id":"acc-1","password":"pw"})";

class ProxyAccount : public ::testing::Test {
 protected:
  ProxyAccount() {
    auto db = Db::open(tmp.path());
    if (!db) throw std::runtime_error(db.error().display());
    QuilloConfig config = default_config();
    config.openai.base_url = proxy.base_url();
    auto secrets = std::make_unique<MemoryVault>();
    vault = secrets.get();
    state = std::make_unique<AppState>(std::move(config), std::move(*db), std::move(secrets));
  }

  std::optional<std::string> stored_item() {
    auto item = vault->read(kProxyCredentialsKey);
    EXPECT_TRUE(item);
    return item ? *item : std::nullopt;
  }
  void store_item(const std::string& text) {
    ASSERT_TRUE(vault->write(kProxyCredentialsKey, text));
  }
  void poison_cfg() { test::poison(state->cfg); }

  test::ScopedEnv no_proxy_override{"QUILLO_PROXY_URL", nullptr};
  test::TempDir tmp;
  FakeServer proxy;
  MemoryVault* vault = nullptr;
  std::unique_ptr<AppState> state;
};

// ---- registration -------------------------------------------------------------------------

TEST_F(ProxyAccount, RequestSendsTheAddressAloneAndIgnoresTheAnswerBody) {
  proxy.reply("/auth/request", FakeReply{204, "", "text/plain"});
  auto result = sync_wait(proxy_auth_request(*state, "a@example.com"));
  ASSERT_TRUE(result) << result.error().display();

  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/auth/request");
  EXPECT_EQ(requests[0].body, R"({"email":"a@example.com"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].header("authorization"));
}

TEST_F(ProxyAccount, RefusalsKeepTheStatusAndTheProxysWordsForThePage) {
  proxy.reply("/auth/request", FakeReply{409, R"({"error":"Account already exists"})"});
  auto result = sync_wait(proxy_auth_request(*state, "taken@example.com"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), R"(http status 409: {"error":"Account already exists"})");
}

TEST_F(ProxyAccount, VerifySendsKeysInNameOrderAndStoresTheNewAccount) {
  proxy.reply("/auth/verify", FakeReply{200, R"({"ok":true,"accountId":"acc-7","extra":1})"});
  auto id = sync_wait(proxy_auth_verify_and_store(*state, "a@example.com", "123456", "pw"));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "acc-7");

  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/auth/verify");
  EXPECT_EQ(requests[0].body, R"({"code":"123456","email":"a@example.com","password":"pw"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(stored_item(), R"({"account_id":"acc-7","password":"pw"})");
}

TEST_F(ProxyAccount, VerifyFailuresStoreNothing) {
  const std::string long_body = R"({"error":")" + std::string(2000, 'x') + R"("})";
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;
  };
  const Case cases[] = {
      {"ok false", {200, R"({"ok":false,"accountId":"acc-7"})"}, "xdg path error: verify failed"},
      {"accountId missing even with ok false",
       {200, R"({"ok":false})"},
       "http error: error decoding response body: missing field `accountId`"},
      {"ok of the wrong type",
       {200, R"({"ok":"yes","accountId":"a"})"},
       "http error: error decoding response body: ok: invalid type: string, expected a boolean"},
      {"not JSON", {200, "<html>"}, ""},
      {"long refusal", {400, long_body}, "http status 400: " + long_body.substr(0, 1200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_item(kStoredItem);
    proxy.reply("/auth/verify", c.reply);
    auto id = sync_wait(proxy_auth_verify_and_store(*state, "a@example.com", "1", "new-pw"));
    ASSERT_FALSE(id);
    if (c.error.empty()) {
      EXPECT_TRUE(id.error().display().starts_with("http error: error decoding response body: "))
          << id.error().display();
    } else {
      EXPECT_EQ(id.error().display(), c.error);
    }
    EXPECT_EQ(stored_item(), kStoredItem);  // the previous account stays
  }
}

TEST_F(ProxyAccount, AnEmptyNewAccountIdIsStoredButReadsAsNoAccount) {
  proxy.reply("/auth/verify", FakeReply{200, R"({"ok":true,"accountId":""})"});
  auto id = sync_wait(proxy_auth_verify_and_store(*state, "a@example.com", "1", "pw"));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "");
  EXPECT_EQ(stored_item(), R"({"account_id":"","password":"pw"})");
  auto status = proxy_get_account_status(AppDirs{}, *state);
  ASSERT_TRUE(status);
  EXPECT_EQ(dump_compact(*status),
            R"({"has_credentials":false,"account_id":null,"local_proxy":false})");
}

TEST_F(ProxyAccount, AFailingStoreIsReportedAfterTheAccountWasCreated) {
  proxy.reply("/auth/verify", FakeReply{200, R"({"ok":true,"accountId":"acc-7"})"});
  vault->fail_with("the keyring is locked");
  auto id = sync_wait(proxy_auth_verify_and_store(*state, "a@example.com", "1", "pw"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "xdg path error: the keyring is locked");
  EXPECT_EQ(proxy.request_count(), 1u);
}

// ---- login and validation -----------------------------------------------------------------

TEST_F(ProxyAccount, LoginValidatesWithBasicAuthAndNoBodyThenStoresUnchanged) {
  proxy.reply("/auth/validate", FakeReply{200, R"({"ok":true,"accountId":"x"})"});
  auto result = sync_wait(proxy_login_with_validation(*state, "  spaced id  ", "   "));
  ASSERT_TRUE(result) << result.error().display();

  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/auth/validate");
  EXPECT_EQ(requests[0].header("authorization"), "Basic ICBzcGFjZWQgaWQgIDogICA=");
  EXPECT_EQ(requests[0].header("content-length"), "0");
  EXPECT_FALSE(requests[0].header("content-type"));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(stored_item(), R"({"account_id":"  spaced id  ","password":"   "})");
}

TEST_F(ProxyAccount, CredentialsAreCheckedBeforeAnythingElse) {
  poison_cfg();  // even a broken configuration lock comes second
  struct Case {
    const char* account_id;
    const char* password;
  };
  for (const auto& c : {Case{"", "pw"}, Case{" \n\u3000", "pw"}, Case{"acc", ""}}) {
    SCOPED_TRACE(c.account_id);
    auto login = sync_wait(proxy_login_with_validation(*state, c.account_id, c.password));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().display(), "account_id/password required");
    auto set = proxy_set_credentials(*state, c.account_id, c.password);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().display(), "account_id/password required");
  }
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(stored_item(), std::nullopt);
}

TEST_F(ProxyAccount, ARejectedLoginKeepsThePreviousAccount) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* error;
  };
  const Case cases[] = {
      {"ok false", {200, R"({"ok":false,"accountId":"x"})"}, "xdg path error: invalid credentials"},
      {"401", {401, "Unauthorized"}, "http status 401: Unauthorized"},
      {"accountId missing",
       {200, R"({"ok":true})"},
       "http error: error decoding response body: missing field `accountId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_item(kStoredItem);
    proxy.reply("/auth/validate", c.reply);
    auto result = sync_wait(proxy_login_with_validation(*state, "other", "secret"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(stored_item(), kStoredItem);
  }
}

TEST_F(ProxyAccount, ValidateStoredAnswersFalseForEveryProblemOfTheProxy) {
  EXPECT_EQ(sync_wait(proxy_validate_stored(*state)).value(),
            false);  // nothing stored: nothing sent
  EXPECT_EQ(proxy.request_count(), 0u);

  store_item(kStoredItem);
  proxy.reply("/auth/validate", FakeReply{200, R"({"ok":true,"accountId":"acc-1"})"});
  EXPECT_EQ(sync_wait(proxy_validate_stored(*state)).value(), true);
  EXPECT_EQ(proxy.requests().back().header("authorization"), "Basic YWNjLTE6cHc=");

  for (const FakeReply& reply :
       {FakeReply{200, R"({"ok":false,"accountId":"a"})"}, FakeReply{500, "boom"},
        FakeReply{200, "not json"}, FakeReply{401, ""}}) {
    proxy.reply("/auth/validate", reply);
    EXPECT_EQ(sync_wait(proxy_validate_stored(*state)).value(), false) << reply.body;
  }
  {
    test::ScopedEnv unreachable{"QUILLO_PROXY_URL", testing::unreachable_base_url().c_str()};
    EXPECT_EQ(sync_wait(proxy_validate_stored(*state)).value(), false);
  }
  EXPECT_EQ(stored_item(), kStoredItem);  // never changed
}

TEST_F(ProxyAccount, ValidateStoredFailsOnlyForTheLockAndAnUnreadableStore) {
  store_item("not json");
  auto unreadable = sync_wait(proxy_validate_stored(*state));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().display().starts_with("json error: "))
      << unreadable.error().display();

  vault->fail_with("no Secret Service");
  auto refused = sync_wait(proxy_validate_stored(*state));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "xdg path error: no Secret Service");

  vault->fail_with(std::nullopt);
  poison_cfg();
  auto poisoned = sync_wait(proxy_validate_stored(*state));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().display(), "cfg lock poisoned");
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(ProxyAccount, NetworkCommandsReportAPoisonedConfigurationLock) {
  poison_cfg();
  EXPECT_EQ(sync_wait(proxy_auth_request(*state, "a@b.c")).error().display(), "cfg lock poisoned");
  EXPECT_EQ(sync_wait(proxy_auth_verify_and_store(*state, "a@b.c", "1", "pw")).error().display(),
            "cfg lock poisoned");
  EXPECT_EQ(sync_wait(proxy_login_with_validation(*state, "acc", "pw")).error().display(),
            "cfg lock poisoned");
  EXPECT_EQ(proxy.request_count(), 0u);
}

// ---- where the proxy is ---------------------------------------------------------------------

TEST_F(ProxyAccount, TheEnvironmentOverridesTheConfiguredProxyAndSlashesAreDropped) {
  FakeServer other;
  other.reply("/auth/request", FakeReply{200, "{}"});
  test::ScopedEnv override{"QUILLO_PROXY_URL", (other.base_url() + "///").c_str()};
  ASSERT_TRUE(sync_wait(proxy_auth_request(*state, "a@b.c")));
  EXPECT_EQ(proxy.request_count(), 0u);
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_EQ(other.requests()[0].target, "/auth/request");
}

TEST_F(ProxyAccount, AnEmptyOverrideStillWinsAndFailsAsAnHttpError) {
  test::ScopedEnv empty{"QUILLO_PROXY_URL", ""};
  auto result = sync_wait(proxy_auth_request(*state, "a@b.c"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with("http error: ")) << result.error().display();
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(ProxyAccount, AnUnreachableProxyIsAnHttpError) {
  test::ScopedEnv unreachable{"QUILLO_PROXY_URL", testing::unreachable_base_url().c_str()};
  auto result = sync_wait(proxy_login_with_validation(*state, "acc", "pw"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with("http error: ")) << result.error().display();
  EXPECT_EQ(result.error().display().find("pw"), std::string::npos);  // the password stays inside
  EXPECT_EQ(stored_item(), std::nullopt);
}

// ---- the stored account ---------------------------------------------------------------------

TEST_F(ProxyAccount, StatusSetAndClear) {
  auto none = proxy_get_account_status(AppDirs{}, *state);
  ASSERT_TRUE(none);
  EXPECT_EQ(dump_compact(*none),
            R"({"has_credentials":false,"account_id":null,"local_proxy":false})");

  ASSERT_TRUE(proxy_set_credentials(*state, " acc-9 ", "pw"));
  auto some = proxy_get_account_status(AppDirs{}, *state);
  ASSERT_TRUE(some);
  EXPECT_EQ(dump_compact(*some),
            R"({"has_credentials":true,"account_id":" acc-9 ","local_proxy":false})");
  EXPECT_EQ(proxy.request_count(), 0u);  // storing directly asks nobody

  ASSERT_TRUE(proxy_clear_credentials(*state));
  ASSERT_TRUE(proxy_clear_credentials(*state));  // nothing stored is fine too
  EXPECT_EQ(stored_item(), std::nullopt);
}

TEST_F(ProxyAccount, StatusReportsAnUnreadableItemAndClearingRepairsIt) {
  store_item(R"({"account_id":"acc"})");
  auto status = proxy_get_account_status(AppDirs{}, *state);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "json error: missing field `password`");
  ASSERT_TRUE(proxy_clear_credentials(*state));
  EXPECT_TRUE(proxy_get_account_status(AppDirs{}, *state));
}

TEST(ProxyBaseUrl, OverrideOnlyWhenSet) {
  QuilloConfig config = default_config();
  config.openai.base_url = "https://configured.example";
  {
    test::ScopedEnv unset{"QUILLO_PROXY_URL", nullptr};
    EXPECT_EQ(proxy_base_url(config), "https://configured.example");
  }
  {
    test::ScopedEnv set{"QUILLO_PROXY_URL", "http://env.example/"};
    EXPECT_EQ(proxy_base_url(config), "http://env.example/");
  }
  {
    test::ScopedEnv invalid{"QUILLO_PROXY_URL", "http://\xff"};
    EXPECT_EQ(proxy_base_url(config), "https://configured.example");
  }
}

}  // namespace
}  // namespace pebblet
