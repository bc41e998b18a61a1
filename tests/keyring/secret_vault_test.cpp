#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keyring_support.hpp"
#include "platform/linux/gobject_ptr.hpp"
#include "platform/vault.hpp"

namespace pebblet {
namespace {

constexpr SecretKey kKey{"pebblet-test", "vault"};
constexpr SecretKey kOther{"pebblet-test", "other"};

class SecretVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (SecretKey key : {kKey, kOther}) ASSERT_TRUE(vault->erase(key));
  }

  // Write then read back on whatever thread calls it; a description of the first fault, or "".
  static std::string round_trip(Vault& v, SecretKey key, const std::string& text) {
    if (auto written = v.write(key, text); !written) return "write: " + written.error();
    auto read = v.read(key);
    if (!read) return "read: " + read.error();
    if (!*read) return "read: no item";
    if (**read != text) return "read: got " + **read + " instead of " + text;
    return "";
  }

  std::unique_ptr<Vault> vault = make_secret_service_vault();
};

TEST_F(SecretVaultTest, MissingItemReadsAsNoneAndErasingItSucceeds) {
  auto read = vault->read(kKey);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
  EXPECT_TRUE(vault->erase(kKey));
  EXPECT_TRUE(vault->erase(kKey));
}

TEST_F(SecretVaultTest, TextsComeBackExactly) {
  const std::string texts[] = {
      "plain",
      "  spaces at both ends  ",
      "日本語のテキスト 🎤\n\ttab and newline",
      R"({"account_id":"a","password":"p"})",
      "",  // an empty item is still an item, not a missing one
      std::string(64 * 1024, 'x'),
  };
  for (const auto& text : texts) {
    EXPECT_EQ(round_trip(*vault, kKey, text), "") << "text of " << text.size() << " bytes";
  }
}

TEST_F(SecretVaultTest, WritingReplacesTheOneItemInTheDefaultCollection) {
  ASSERT_TRUE(vault->write(kKey, "first"));
  ASSERT_TRUE(vault->write(kKey, "second"));
  auto items = test::find_items(kKey);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "second");
  EXPECT_EQ(items[0].label, "Pebblet: pebblet-test/vault");
  EXPECT_EQ(items[0].attributes["service"], "pebblet-test");
  EXPECT_EQ(items[0].attributes["account"], "vault");
  EXPECT_EQ(items[0].attributes["xdg:schema"], test::kVaultSchemaName);
  EXPECT_TRUE(items[0].in_default_collection);

  ASSERT_TRUE(vault->erase(kKey));
  EXPECT_TRUE(test::find_items(kKey).empty());
}

TEST_F(SecretVaultTest, ItemsOfOtherAccountsAreLeftAlone) {
  ASSERT_TRUE(vault->write(kKey, "mine"));
  ASSERT_TRUE(vault->write(kOther, "theirs"));
  ASSERT_TRUE(vault->erase(kOther));
  auto read = vault->read(kKey);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "mine");
}

TEST_F(SecretVaultTest, ItemThatIsNotUtf8FailsToReadWithoutShowingItAndCanBeReplaced) {
  test::plant_item(kKey, "MARKER-\xff\xfe-bytes");
  auto read = vault->read(kKey);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("UTF-8"), std::string::npos) << read.error();
  EXPECT_EQ(read.error().find("MARKER"), std::string::npos) << read.error();

  EXPECT_EQ(round_trip(*vault, kKey, "fresh"), "");

  test::plant_item(kKey, "\xc3\x28");
  ASSERT_TRUE(vault->erase(kKey));
  read = vault->read(kKey);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
}

TEST_F(SecretVaultTest, RefusesToWriteTextThatIsNotUtf8AndKeepsTheItem) {
  ASSERT_TRUE(vault->write(kKey, "kept"));
  auto written = vault->write(kKey, "MARKER-\xff");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("UTF-8"), std::string::npos) << written.error();
  EXPECT_EQ(written.error().find("MARKER"), std::string::npos) << written.error();
  auto read = vault->read(kKey);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "kept");
}

// Commands call the vault from pool threads, several at once.
TEST_F(SecretVaultTest, ServesManyThreadsAtOnce) {
  std::mutex mutex;
  std::vector<std::string> faults;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::string account = "thread-" + std::to_string(t);
      for (int i = 0; i < 8; ++i) {
        std::string fault = round_trip(*vault, SecretKey{"pebblet-test", account},
                                       account + "-value-" + std::to_string(i));
        if (!fault.empty()) {
          std::lock_guard lock(mutex);
          faults.push_back(account + ": " + fault);
        }
      }
      if (auto erased = vault->erase(SecretKey{"pebblet-test", account}); !erased) {
        std::lock_guard lock(mutex);
        faults.push_back(account + ": erase: " + erased.error());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
}

// Each call may come from a thread that has never called before and is gone afterwards.
TEST_F(SecretVaultTest, ServesShortLivedThreadsOneAfterAnother) {
  for (int i = 0; i < 4; ++i) {
    std::string fault;
    std::thread([&] {
      fault = round_trip(*vault, kKey, "from thread " + std::to_string(i));
    }).join();
    EXPECT_EQ(fault, "") << "thread " << i;
  }
}

// Runs `body` from inside `context`'s main loop on the calling thread, the way a GTK signal
// handler or an idle callback runs.
void run_inside_main_loop(GMainContext* context, const std::function<void()>& body) {
  using LoopPtr = gtk::CPtr<GMainLoop, g_main_loop_unref>;
  LoopPtr loop(g_main_loop_new(context, FALSE));
  struct Call {
    const std::function<void()>* body;
    GMainLoop* loop;
  } call{&body, loop.get()};
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->body)();
        g_main_loop_quit(c->loop);
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  g_source_attach(idle, context);
  g_source_unref(idle);
  g_main_loop_run(loop.get());
}

// Synchronous commands run on the GTK main thread, inside the default main context's loop;
// other threads may run loops of their own context. The vault must neither depend on those loops
// nor dispatch their sources.
TEST_F(SecretVaultTest, ServesCallsFromInsideRunningMainLoops) {
  std::string fault = "not run";
  run_inside_main_loop(g_main_context_default(),
                       [&] { fault = round_trip(*vault, kKey, "from the main loop"); });
  EXPECT_EQ(fault, "");

  std::thread([&] {
    gtk::CPtr<GMainContext, g_main_context_unref> context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    bool foreign_source_ran = false;
    GSource* foreign = g_idle_source_new();
    g_source_set_priority(foreign, G_PRIORITY_HIGH);
    g_source_set_callback(
        foreign,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &foreign_source_ran, nullptr);
    run_inside_main_loop(context.get(), [&] {
      // Attached while the loop is inside this callback: only this loop's next turn may run it.
      g_source_attach(foreign, context.get());
      fault = round_trip(*vault, kKey, "from a thread's own loop");
      if (fault.empty() && foreign_source_ran)
        fault = "the vault ran a source of the caller's loop";
    });
    g_source_unref(foreign);
    g_main_context_pop_thread_default(context.get());
  }).join();
  EXPECT_EQ(fault, "");
}

// A vault keeps nothing bound to a thread or a main context that outlives it: later vaults, used
// from other threads, still work.
TEST(SecretVaultLifetime, LaterVaultsWorkAfterEarlierOnesAreGone) {
  for (int i = 0; i < 3; ++i) {
    std::string fault;
    std::thread([&] {
      auto vault = make_secret_service_vault();
      fault = [&]() -> std::string {
        const std::string text = "vault " + std::to_string(i);
        if (auto w = vault->write(kKey, text); !w) return "write: " + w.error();
        auto read = vault->read(kKey);
        if (!read || !*read || **read != text) return "read did not give the text back";
        if (auto e = vault->erase(kKey); !e) return "erase: " + e.error();
        return "";
      }();
    }).join();
    EXPECT_EQ(fault, "") << "vault " << i;
  }
}

// Without a usable Secret Service each call fails in bounded time with a message that says why,
// and the process neither hangs nor crashes. Each case runs in a probe process of its own: a
// process reaches one session bus only.
class SecretServiceUnavailableTest : public ::testing::Test {
 protected:
  static void expect_failure(const test::ProbeResult& result, const std::string& wanted,
                             const std::string& context) {
    EXPECT_TRUE(result.exited) << context << ": the probe was killed; stderr: " << result.err;
    EXPECT_EQ(result.status, 1) << context << ": " << result.out << result.err;
    EXPECT_EQ(result.out.rfind("error: " + wanted, 0), 0u) << context << ": " << result.out;
  }

  std::filesystem::path dir(const std::string& name) {
    return std::filesystem::path(g_getenv("PEBBLET_TEST_ROOT")) / name;
  }
};

TEST_F(SecretServiceUnavailableTest, NoBusToReach) {
  const std::map<std::string, std::map<std::string, std::optional<std::string>>> buses = {
      {"nothing listens at the address",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir("nothing-here") / "bus").string()}}},
      {"no address and no display to autolaunch on",
       {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}}},
  };
  for (const auto& [name, env] : buses) {
    for (const char* op : {"read", "write", "erase"}) {
      expect_failure(test::run_probe(op, env), "no Secret Service is available", name + ", " + op);
    }
  }
}

TEST_F(SecretServiceUnavailableTest, BusWhereNobodyServesSecrets) {
  test::PrivateBus bus(dir("empty-bus"));
  for (const char* op : {"read", "write", "erase"}) {
    auto result = test::run_probe(op, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    expect_failure(result, "no Secret Service is available", op);
    EXPECT_NE(result.out.find("org.freedesktop.secrets"), std::string::npos) << result.out;
  }
}

// A locked keyring whose unlock prompt cannot be shown (here: no prompter on the bus) must not read
// as "no item", nor may erasing report success while the item stays.
TEST_F(SecretServiceUnavailableTest, LockedKeyringIsAFailureNotAMissingItem) {
  test::PrivateBus bus(dir("locked-bus"));
  test::PrivateKeyring keyring(bus, dir("locked-keyring"));
  const std::map<std::string, std::optional<std::string>> env = {
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  auto written = test::run_probe("write", env);
  ASSERT_EQ(written.out, "ok\n") << written.err;
  keyring.lock_default_collection();

  expect_failure(test::run_probe("read", env), "the keyring holding the secret is locked", "read");
  expect_failure(test::run_probe("write", env), "the Secret Service could not store", "write");
  expect_failure(test::run_probe("erase", env), "the keyring holding the secret is locked",
                 "erase");
}

// A daemon that holds the name but never answers, like gnome-keyring waiting on a prompt that
// nobody can see: the call gives up at the vault's time limit (about twelve seconds).
TEST_F(SecretServiceUnavailableTest, ServiceThatNeverAnswersRunsIntoTheTimeLimit) {
  test::PrivateBus bus(dir("silent-bus"));
  test::SilentSecretService silent(bus.address());
  auto result = test::run_probe("read", {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  expect_failure(result, "the Secret Service did not answer within", "read");
}

}  // namespace
}  // namespace pebblet
