#pragma once

// What the keyring tests need beside the vault itself: a look at the items behind its back (as
// another Secret Service client sees them), items planted with bytes the vault would refuse to
// write, a second bus with no Secret Service, a Secret Service that never answers, and the test
// program run again as a one-call probe under another bus address.

#include <gio/gio.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gobject_ptr.hpp"
#include "platform/vault.hpp"

namespace pebblet::test {

// The schema name the vault files its items under.
inline constexpr const char* kVaultSchemaName = "dev.pebblet.Pebblet.Secret";

// True inside scripts/test-session.sh: a private HOME, bus and keyring.
bool in_private_session();

struct StoredItem {
  std::string label;
  std::map<std::string, std::string> attributes;
  std::string secret;
  bool in_default_collection = false;
};

// Every item with the key's service and account, of any schema, unlocked and with its secret.
std::vector<StoredItem> find_items(SecretKey key);

// Stores `bytes` (any bytes) under the key, as the vault would file it.
void plant_item(SecretKey key, const std::string& bytes);

// A private dbus-daemon with no service files: nothing can be activated on it.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  gtk::GObjectPtr<GSubprocess> daemon_;
  std::string address_;
};

// Owns org.freedesktop.secrets on a bus and drops every call it receives, as a daemon stuck behind
// a prompt does.
class SilentSecretService {
 public:
  explicit SilentSecretService(const std::string& bus_address);
  ~SilentSecretService();
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

 private:
  gtk::GObjectPtr<GDBusConnection> connection_;
};

// gnome-keyring's Secret Service on a private bus, with a fresh login keyring (unlocked, made the
// default collection) under `dir`.
class PrivateKeyring {
 public:
  PrivateKeyring(const PrivateBus& bus, const std::filesystem::path& dir);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Locks the default collection, as the screen locker or a timeout does. Unlocking again needs a
  // password prompt.
  void lock_default_collection();

 private:
  gtk::GObjectPtr<GSubprocess> daemon_;
  gtk::GObjectPtr<GDBusConnection> connection_;
};

struct ProbeResult {
  bool exited = false;  // false: killed by a signal
  int status = -1;
  std::string out;
  std::string err;
};

// Runs this program as `--probe OP` (OP: read, write or erase; one call on a fresh vault) with the
// environment changed as given (nullopt unsets a variable).
ProbeResult run_probe(const std::string& op,
                      const std::map<std::string, std::optional<std::string>>& env);

// The probe's own body: prints "ok" or "error: MESSAGE" and returns the exit status.
int probe_main(const std::string& op);

}  // namespace pebblet::test
