/*
 * Test helpers for the Secret Service vault: they read and plant items through libsecret as a
 * separate client would, and start a private dbus-daemon, a name owner that drops calls, and a
 * gnome-keyring daemon with an unlocked login keyring. They also rerun the test binary as a
 * one-call probe. The PrivateBus comes first: its address feeds PrivateKeyring,
 * SilentSecretService and the environment given to run_probe. Every GLib failure becomes a
 * std::runtime_error through throw_error. Each daemon runs under setpriv and is stopped with
 * SIGTERM and reaped in its owner's destructor.
 */
#include "keyring_support.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace pebblet::test {
namespace {

using gtk::adopt;
using gtk::CPtr;
using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

using GHashTablePtr = CPtr<GHashTable, g_hash_table_unref>;
using SecretValuePtr = CPtr<SecretValue, secret_value_unref>;

// Same schema name and attributes as the vault's, so planted items are filed the way the vault
// files them. The entry with a null name ends the attribute list.
const SecretSchema kSchema = {kVaultSchemaName,
                              SECRET_SCHEMA_NONE,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// The key the probe works on.
constexpr SecretKey kProbeKey{"pebblet-test", "probe"};

// Takes ownership of `raw` and frees it even while throwing; a null `raw` gives "unknown error".
[[noreturn]] void throw_error(const std::string& what, GError* raw) {
  GErrorPtr error(raw);
  throw std::runtime_error(what + ": " + (error ? error->message : "unknown error"));
}

// An unset variable and an empty one both come back as "".
std::string env(const char* name) {
  const char* value = g_getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

// With PEBBLET_TEST_ROOT=/tmp/t this needs HOME to be exactly /tmp/t/home and a session bus
// address that is not empty.
bool in_private_session() {
  std::string root = env("PEBBLET_TEST_ROOT");
  return !root.empty() && env("HOME") == root + "/home" && !env("DBUS_SESSION_BUS_ADDRESS").empty();
}

// The search has no schema, so it matches items of any schema by service and account alone. Each
// item's object path is compared with the default collection's path to set in_default_collection.
std::vector<StoredItem> find_items(SecretKey key) {
  GError* raw = nullptr;
  GObjectPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  if (!service) throw_error("secret_service_get_sync", raw);
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  if (!collection) throw_error("no default collection", raw);
  // The trailing "/" makes the prefix test match only items inside this collection. With
  // ".../collection/login/", ".../collection/login/1" matches but ".../collection/login2/1" does
  // not.
  std::string collection_path =
      std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()))) + "/";

  // NUL-terminated copies that live until the search ends; the table neither copies nor frees its
  // keys and values.
  std::string service_name(key.service), account(key.account);
  GHashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), service_name.data());
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), account.data());
  // ALL returns every match instead of only the first. LOAD_SECRETS makes secret_item_get_secret
  // return a value without another call.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  GList* found =
      secret_service_search_sync(service.get(), nullptr, attributes.get(), flags, nullptr, &raw);
  // `raw` is checked instead of `found`, because no match also gives a null list.
  if (raw != nullptr) throw_error("secret_service_search_sync", raw);

  std::vector<StoredItem> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    // The wrapper takes the item's reference from the list, so only the list's nodes are freed
    // after the loop.
    GObjectPtr<SecretItem> item(static_cast<SecretItem*>(node->data));
    StoredItem stored;
    GCharPtr label(secret_item_get_label(item.get()));
    stored.label = label ? label.get() : "";
    GHashTablePtr item_attributes(secret_item_get_attributes(item.get()));
    GHashTableIter it;
    gpointer name = nullptr, value = nullptr;
    g_hash_table_iter_init(&it, item_attributes.get());
    while (g_hash_table_iter_next(&it, &name, &value)) {
      stored.attributes[static_cast<const char*>(name)] = static_cast<const char*>(value);
    }
    // Null when no secret was loaded; `secret` then stays empty.
    SecretValuePtr secret(secret_item_get_secret(item.get()));
    if (secret) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret.get(), &length);
      // Assigning with the length keeps every byte, including NULs and bytes that are not UTF-8.
      stored.secret.assign(bytes, length);
    }
    stored.in_default_collection = g_str_has_prefix(
        g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get())), collection_path.c_str());
    items.push_back(std::move(stored));
  }
  g_list_free(found);
  return items;
}

// The binary store lets any bytes reach the keyring. The vault's own write refuses text that is
// not UTF-8, and the tests rely on that.
void plant_item(SecretKey key, const std::string& bytes) {
  std::string service(key.service), account(key.account);
  SecretValuePtr value(
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
  GError* raw = nullptr;
  if (!secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "planted by a test",
                                         value.get(), nullptr, &raw, "service", service.c_str(),
                                         "account", account.c_str(), nullptr)) {
    throw_error("secret_password_store_binary_sync", raw);
  }
}

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // No <servicedir> and no <standard_session_servicedirs/>: no name can be activated here, so
  // gnome-keyring cannot be started on demand.
  std::filesystem::path config = dir / "bus.conf";
  // The temporary stream is flushed and closed at the end of this statement, before dbus-daemon
  // reads the file.
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
      << dir.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  std::string config_arg = "--config-file=" + config.string();
  // setpriv: the daemon goes when this process does, even if it dies without cleaning up.
  const char* argv[] = {"setpriv",  "--pdeathsig", "TERM",
                        "--",       "dbus-daemon", config_arg.c_str(),
                        "--nofork", "--nopidfile", "--print-address=1",
                        nullptr};
  // --print-address=1 makes the daemon write its address to stdout, which is piped here. Stderr is
  // discarded.
  GError* raw = nullptr;
  daemon_ =
      adopt(g_subprocess_newv(argv,
                              static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                            G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                              &raw));
  if (!daemon_) throw_error("starting dbus-daemon", raw);
  GObjectPtr<GDataInputStream> out(
      g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
  // Blocks until the daemon prints its address, so the bus is already listening when the
  // constructor returns. A null line means the daemon ended or the read failed.
  GCharPtr line(g_data_input_stream_read_line(out.get(), nullptr, nullptr, &raw));
  if (!line) throw_error("reading the private bus address", raw);
  address_ = line.get();
}

// Waiting reaps the child, so no zombie daemon is left behind.
PrivateBus::~PrivateBus() {
  g_subprocess_send_signal(daemon_.get(), SIGTERM);
  g_subprocess_wait(daemon_.get(), nullptr, nullptr);
}

// The filter is installed before the name is requested, so no call addressed to
// org.freedesktop.secrets can slip through once the name is owned.
SilentSecretService::SilentSecretService(const std::string& bus_address) {
  GError* raw = nullptr;
  connection_ = adopt(g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!connection_) throw_error("connecting to the private bus", raw);
  // Incoming calls are swallowed before GDBus could answer them (even with "unknown method").
  g_dbus_connection_add_filter(
      connection_.get(),
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        // Only incoming method calls are dropped. Replies, signals and outgoing messages pass
        // through, so the RequestName reply below still arrives.
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  // D-Bus values: flag 4 refuses to queue behind a current owner, and reply 1 means this
  // connection is now the primary owner.
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  if (reply == nullptr) throw_error("RequestName", raw);
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // Any other reply, such as a name already taken by a real keyring on this bus, fails the
  // constructor.
  if (result != kPrimaryOwner) throw std::runtime_error("could not own org.freedesktop.secrets");
}

// Closing the connection also gives the name up.
SilentSecretService::~SilentSecretService() {
  g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

namespace {

// The default collection's object path, or "/" while there is none.
std::string default_collection(GDBusConnection* connection) {
  // NO_AUTO_START keeps the call from activating anything. Every error, including no owner of the
  // name, is freed and maps to "/", the same value the service gives while no default alias
  // exists.
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw);
  GErrorPtr error(raw);
  if (reply == nullptr) return "/";
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string result = path;
  g_variant_unref(reply);
  return result;
}

}  // namespace

// Starts gnome-keyring with HOME and XDG_DATA_HOME under `dir` and the private bus address. It
// then waits until the daemon reports a default collection.
PrivateKeyring::PrivateKeyring(const PrivateBus& bus, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "data");
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
  g_subprocess_launcher_setenv(launcher.get(), "DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(),
                               TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "HOME", (dir / "home").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "XDG_DATA_HOME", (dir / "data").c_str(), TRUE);
  // No display: gnome-keyring shows no prompt of its own.
  g_subprocess_launcher_unsetenv(launcher.get(), "DISPLAY");
  // --unlock makes the daemon read the login password from stdin, which is piped to it here.
  const char* argv[] = {"setpriv",  "--pdeathsig",          "TERM",
                        "--",       "gnome-keyring-daemon", "--foreground",
                        "--unlock", "--components=secrets", nullptr};
  GError* raw = nullptr;
  daemon_ = adopt(g_subprocess_launcher_spawnv(launcher.get(), argv, &raw));
  if (!daemon_) throw_error("starting gnome-keyring-daemon", raw);
  // The login keyring's password: a lone newline (see scripts/test-session.sh).
  GOutputStream* in = g_subprocess_get_stdin_pipe(daemon_.get());
  // Closing stdin sends end of input, which ends the password.
  if (!g_output_stream_write_all(in, "\n", 1, nullptr, nullptr, &raw) ||
      !g_output_stream_close(in, nullptr, &raw)) {
    throw_error("giving gnome-keyring its password", raw);
  }
  connection_ = adopt(g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!connection_) throw_error("connecting to the private bus", raw);
  // Polls at most 200 times, 50 ms apart, so about 10 s in all. The check after the loop catches
  // the case where the last try still saw "/".
  for (int i = 0; i < 200 && default_collection(connection_.get()) == "/"; ++i) g_usleep(50'000);
  if (default_collection(connection_.get()) == "/") {
    throw std::runtime_error("gnome-keyring did not create its login keyring");
  }
}

PrivateKeyring::~PrivateKeyring() {
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  g_subprocess_send_signal(daemon_.get(), SIGTERM);
  g_subprocess_wait(daemon_.get(), nullptr, nullptr);
}

void PrivateKeyring::lock_default_collection() {
  // Locks whatever path ReadAlias gives. The reply's contents are not checked; only a call failure
  // throws.
  std::string path = default_collection(connection_.get());
  const gchar* paths[] = {path.c_str(), nullptr};
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw);
  if (reply == nullptr) throw_error("locking the default collection", raw);
  g_variant_unref(reply);
}

// The child inherits this process's environment, changed by `env_changes`. A value sets a variable
// and nullopt removes it.
ProbeResult run_probe(const std::string& op,
                      const std::map<std::string, std::optional<std::string>>& env_changes) {
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  for (const auto& [name, value] : env_changes) {
    if (value) {
      g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value->c_str(), TRUE);
    } else {
      g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
    }
  }
  // The running binary's absolute path, whatever argv[0] or the working directory is.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* argv[] = {self.c_str(), "--probe", op.c_str(), nullptr};
  GError* raw = nullptr;
  GObjectPtr<GSubprocess> child(g_subprocess_launcher_spawnv(launcher.get(), argv, &raw));
  if (!child) throw_error("starting the probe", raw);
  gchar* out = nullptr;
  gchar* err = nullptr;
  // Reads both pipes together until the child exits, so a child filling one pipe cannot block
  // while the other is being read.
  if (!g_subprocess_communicate_utf8(child.get(), nullptr, nullptr, &out, &err, &raw)) {
    throw_error("running the probe", raw);
  }
  GCharPtr out_owned(out), err_owned(err);
  ProbeResult result;
  result.exited = g_subprocess_get_if_exited(child.get());
  // -1 when the child was ended by a signal; result.exited is false in that case.
  result.status = result.exited ? g_subprocess_get_exit_status(child.get()) : -1;
  result.out = out != nullptr ? out : "";
  result.err = err != nullptr ? err : "";
  return result;
}

// Exit status 0 prints "ok", 1 prints "error: MESSAGE" on stdout, and 2 means an unknown op,
// reported on stderr.
int probe_main(const std::string& op) {
  auto vault = make_secret_service_vault();
  Expected<void, std::string> outcome;
  if (op == "read") {
    // Only a failure counts: a read that finds the item and one that finds nothing both print
    // "ok".
    auto read = vault->read(kProbeKey);
    if (!read) outcome = Unexpected{read.error()};
  } else if (op == "write") {
    outcome = vault->write(kProbeKey, "probe text");
  } else if (op == "erase") {
    outcome = vault->erase(kProbeKey);
  } else {
    std::cerr << "unknown probe " << op << "\n";
    return 2;
  }
  if (!outcome) {
    // std::endl flushes stdout before the process returns, so the parent's pipe receives the line.
    std::cout << "error: " << outcome.error() << std::endl;
    return 1;
  }
  std::cout << "ok" << std::endl;
  return 0;
}

}  // namespace pebblet::test
