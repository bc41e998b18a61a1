// The vault on the Secret Service of the session bus (gnome-keyring, KWallet, KeePassXC), through
// libsecret.
//
// Threading. libsecret's synchronous calls wait without a time limit, and a Secret Service can keep
// a call waiting for ever: gnome-keyring with no default keyring, or with a locked one, shows a
// prompt and answers only once someone types a password, which never happens in a session without
// a prompter. So every call here is asynchronous, under a GCancellable and a time limit.
//
// Asynchronous libsecret calls deliver their results, and the D-Bus signals of the objects they
// create, to the thread-default GMainContext of the thread that made them. Callers come from any
// thread: the GTK main thread for synchronous commands, pool threads for asynchronous ones, each
// with a different context or none. Rather than borrowing those, one private worker thread owns
// one GMainContext for the vault's whole life and makes every libsecret call there; callers hand
// it a job and wait for the outcome. This gives the SecretService proxy one context that is always
// being run (so its name-owner and property signals are seen, and nothing stays bound to a context
// that later dies, which libsecret's process-wide cached service would be), one encryption session
// reused by every call, and no re-entrant iteration of anybody else's main loop. The vault opens
// its own SecretService (secret_service_open, not the shared secret_service_get) so that the proxy
// lives and dies with the worker.
//
// Jobs run one at a time in arrival order; the time limit counts from arrival, so a job queued
// behind a stuck one fails at its own deadline. On the deadline the caller gets an error at once
// and the job is cancelled on the worker thread: cancellation handlers start D-Bus calls (a
// prompt's "Dismiss") whose replies must come back to the worker's context, not the caller's.

#include <libsecret/secret.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/utf8.hpp"
#include "platform/linux/gobject_ptr.hpp"
#include "platform/vault.hpp"

namespace pebblet {
namespace {

using gtk::adopt;
using gtk::CPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

// gnome-keyring answers in milliseconds; a call still open after this long is waiting on a prompt
// nobody will answer or on a daemon that is stuck.
constexpr int kTimeLimitSeconds = 12;
// How much longer a caller waits for the worker itself before giving up on it; the worker's own
// timer normally settles the job at kTimeLimitSeconds.
constexpr int kWorkerGraceSeconds = 3;

// Items carry the schema name as "xdg:schema" and are found by it together with service and
// account.
const SecretSchema kSchema = {"dev.pebblet.Pebblet.Secret",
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

using Outcome = Expected<std::optional<std::string>, std::string>;

void destroy_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

using GMainContextPtr = CPtr<GMainContext, g_main_context_unref>;
using GMainLoopPtr = CPtr<GMainLoop, g_main_loop_unref>;
using GSourcePtr = CPtr<GSource, destroy_source>;
using GHashTablePtr = CPtr<GHashTable, g_hash_table_unref>;
using SecretValuePtr = CPtr<SecretValue, secret_value_unref>;

void free_item_list(GList* items) {
  g_list_free_full(items, g_object_unref);
}
using ItemList = CPtr<GList, free_item_list>;

// Unlocking may show the keyring's password prompt; the secrets come with the answer.
constexpr auto kSearchUnlocking = static_cast<SecretSearchFlags>(
    SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);

std::string time_limit_message() {
  return "the Secret Service did not answer within " + std::to_string(kTimeLimitSeconds) +
         " seconds (is the keyring locked, or waiting for a password prompt?)";
}

std::string locked_message(const char* doing) {
  return std::string("the keyring holding the secret is locked, so the Secret Service could not ") +
         doing + " it (unlock the keyring and try again)";
}

std::string no_service_message(const std::string& cause) {
  return "no Secret Service is available (is gnome-keyring or another keyring running?): " + cause;
}

// The errors by which D-Bus says that nothing serves the Secret Service name, or that there is no
// bus to ask.
bool means_no_service(const GError& error) {
  if (error.domain == G_IO_ERROR) return error.code == G_IO_ERROR_CLOSED;
  if (error.domain != G_DBUS_ERROR) return false;
  switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      return true;
    default:
      return false;
  }
}

// The user's wording of a failed call. `doing` completes "the Secret Service could not ...".
std::string describe(GError& error, const char* doing) {
  if (g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return time_limit_message();
  g_dbus_error_strip_remote_error(&error);
  std::string cause = error.message != nullptr ? error.message : "unknown error";
  if (means_no_service(error)) return no_service_message(cause);
  return std::string("the Secret Service could not ") + doing + ": " + cause;
}

enum class Op { kRead, kWrite, kErase };

// One call, shared by the caller (who waits for `outcome`) and the worker (who runs it).
struct Job {
  Op op = Op::kRead;
  std::string service;
  std::string account;
  std::string secret;  // kWrite only; wiped once handed to libsecret
  GObjectPtr<GCancellable> cancellable = adopt(g_cancellable_new());
  GSourcePtr deadline;  // worker thread only

  std::mutex mutex;
  std::condition_variable settled;
  std::optional<Outcome> outcome;  // the first outcome wins: the result, or the deadline's error

  ~Job() { explicit_bzero(secret.data(), secret.size()); }
};

void settle(Job& job, Outcome outcome) {
  std::lock_guard lock(job.mutex);
  if (job.outcome) return;
  job.outcome = std::move(outcome);
  job.settled.notify_all();
}

// Runs `fn` on the thread that iterates `context`. (g_main_context_invoke would run it on the
// calling thread when it manages to acquire the context, which is exactly what must not happen.)
void post(GMainContext* context, std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

class Worker {
 public:
  Worker()
      : context_(g_main_context_new()),
        loop_(g_main_loop_new(context_.get(), FALSE)),
        thread_([this] { run(); }) {}

  ~Worker() {
    post(context_.get(), [this] { stop(); });
    thread_.join();
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Any thread.
  void submit(std::shared_ptr<Job> job) {
    post(context_.get(), [this, job = std::move(job)]() mutable { accept(std::move(job)); });
  }

 private:
  // What an asynchronous libsecret call carries to its callback.
  struct Step {
    Worker* worker;
    std::shared_ptr<Job> job;
  };

  void run() {
    g_main_context_push_thread_default(context_.get());
    g_main_loop_run(loop_.get());
    // Let the cancelled calls report back and the proxy's signal subscriptions unwind; a call
    // that ignores its cancellation is left behind (it holds its own references).
    for (int i = 0; i < 100 && g_main_context_iteration(context_.get(), FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_.get());
  }

  void stop() {
    stopping_ = true;
    for (auto& job : queue_) settle(*job, Unexpected{std::string("the secret store is closing")});
    queue_.clear();
    if (current_) {
      settle(*current_, Unexpected{std::string("the secret store is closing")});
      g_cancellable_cancel(current_->cancellable.get());
    }
    service_.reset();
    g_main_loop_quit(loop_.get());
  }

  void accept(std::shared_ptr<Job> job) {
    if (stopping_) {
      settle(*job, Unexpected{std::string("the secret store is closing")});
      return;
    }
    GSource* deadline = g_timeout_source_new_seconds(kTimeLimitSeconds);
    g_source_set_callback(
        deadline,
        [](gpointer data) -> gboolean {
          if (auto expired = static_cast<std::weak_ptr<Job>*>(data)->lock()) {
            settle(*expired, Unexpected{time_limit_message()});
            g_cancellable_cancel(expired->cancellable.get());
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Job>(job),
        [](gpointer data) { delete static_cast<std::weak_ptr<Job>*>(data); });
    g_source_attach(deadline, context_.get());
    job->deadline.reset(deadline);
    queue_.push_back(std::move(job));
    pump();
  }

  void pump() {
    if (stopping_ || current_ || queue_.empty()) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    if (g_cancellable_is_cancelled(current_->cancellable.get())) {
      finish(Unexpected{time_limit_message()});
      return;
    }
    if (service_) {
      perform();
      return;
    }
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                        current_->cancellable.get(), &Worker::on_opened, new Step{this, current_});
  }

  static void on_opened(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Step> step(static_cast<Step*>(data));
    GError* raw = nullptr;
    SecretService* service = secret_service_open_finish(result, &raw);
    GErrorPtr error(raw);
    Worker& self = *step->worker;
    if (service == nullptr) {
      // Opening fails only when there is no session bus to reach (or on the deadline).
      if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        self.finish(Unexpected{time_limit_message()});
      } else {
        g_dbus_error_strip_remote_error(error.get());
        self.finish(Unexpected{no_service_message(error->message)});
      }
      return;
    }
    auto opened = adopt(service);
    if (self.stopping_) return;
    self.service_ = std::move(opened);
    self.perform();
  }

  void perform() {
    Job& job = *current_;
    GHashTablePtr attributes(secret_attributes_build(&kSchema, "service", job.service.c_str(),
                                                     "account", job.account.c_str(), nullptr));
    switch (job.op) {
      case Op::kRead:
        // A search rather than secret_service_lookup: the lookup answers "nothing" both for a
        // missing item and for one whose keyring stayed locked (prompt refused or impossible),
        // and the second must not read as "no account".
        secret_service_search(service_.get(), &kSchema, attributes.get(), kSearchUnlocking,
                              job.cancellable.get(), &Worker::on_found, new Step{this, current_});
        break;
      case Op::kWrite: {
        // secret_value_new copies the text into libsecret's non-pageable memory.
        SecretValuePtr value(secret_value_new(
            job.secret.data(), static_cast<gssize>(job.secret.size()), "text/plain"));
        explicit_bzero(job.secret.data(), job.secret.size());
        job.secret.clear();
        std::string label = "Pebblet: " + job.service + "/" + job.account;
        secret_service_store(service_.get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                             label.c_str(), value.get(), job.cancellable.get(), &Worker::on_stored,
                             new Step{this, current_});
        break;
      }
      case Op::kErase:
        secret_service_clear(service_.get(), &kSchema, attributes.get(), job.cancellable.get(),
                             &Worker::on_cleared, new Step{this, current_});
        break;
    }
  }

  static void on_found(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Step> step(static_cast<Step*>(data));
    GError* raw = nullptr;
    GList* found = secret_service_search_finish(SECRET_SERVICE(source), result, &raw);
    GErrorPtr error(raw);
    ItemList items(found);
    if (error) {
      step->worker->fail(*error, "read the secret");
      return;
    }
    if (found == nullptr) {
      step->worker->finish(std::optional<std::string>{});
      return;
    }
    // Two clients racing to create the item can leave two; any unlocked one will do.
    for (GList* node = found; node != nullptr; node = node->next) {
      SecretValuePtr value(secret_item_get_secret(static_cast<SecretItem*>(node->data)));
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      std::string_view text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
      if (!is_valid_utf8(text)) {
        step->worker->finish(Unexpected{std::string("the stored secret is not valid UTF-8 text")});
        return;
      }
      step->worker->finish(std::optional<std::string>{std::string(text)});
      return;
    }
    step->worker->finish(Unexpected{locked_message("read")});
  }

  static void on_stored(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Step> step(static_cast<Step*>(data));
    GError* raw = nullptr;
    secret_service_store_finish(SECRET_SERVICE(source), result, &raw);
    GErrorPtr error(raw);
    if (error) {
      step->worker->fail(*error, "store the secret");
      return;
    }
    step->worker->finish(std::optional<std::string>{});
  }

  static void on_cleared(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Step> step(static_cast<Step*>(data));
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to delete, which is success too.
    secret_service_clear_finish(SECRET_SERVICE(source), result, &raw);
    GErrorPtr error(raw);
    if (error) {
      step->worker->fail(*error, "delete the secret");
      return;
    }
    // Items whose keyring stays locked are skipped without an error; look whether any is left.
    Job& job = *step->job;
    GHashTablePtr attributes(secret_attributes_build(&kSchema, "service", job.service.c_str(),
                                                     "account", job.account.c_str(), nullptr));
    secret_service_search(SECRET_SERVICE(source), &kSchema, attributes.get(), SECRET_SEARCH_ALL,
                          job.cancellable.get(), &Worker::on_checked_cleared, step.release());
  }

  static void on_checked_cleared(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Step> step(static_cast<Step*>(data));
    GError* raw = nullptr;
    GList* found = secret_service_search_finish(SECRET_SERVICE(source), result, &raw);
    GErrorPtr error(raw);
    ItemList items(found);
    if (error) {
      step->worker->fail(*error, "delete the secret");
      return;
    }
    if (found != nullptr) {
      step->worker->finish(Unexpected{locked_message("delete")});
      return;
    }
    step->worker->finish(std::optional<std::string>{});
  }

  void fail(GError& error, const char* doing) {
    // The proxy may be what failed (the bus went away, the daemon was replaced): open afresh next
    // time rather than keep a broken one.
    service_.reset();
    finish(Unexpected{describe(error, doing)});
  }

  void finish(Outcome outcome) {
    std::shared_ptr<Job> job = std::move(current_);
    current_.reset();
    if (!job) return;
    job->deadline.reset();
    settle(*job, std::move(outcome));
    pump();
  }

  GMainContextPtr context_;
  GMainLoopPtr loop_;
  // Worker thread only.
  std::deque<std::shared_ptr<Job>> queue_;
  std::shared_ptr<Job> current_;
  GObjectPtr<SecretService> service_;
  bool stopping_ = false;
  // Last, so that it starts after everything it uses exists.
  std::thread thread_;
};

class SecretServiceVault final : public Vault {
 public:
  Expected<std::optional<std::string>, std::string> read(SecretKey key) override {
    return call(Op::kRead, key, {});
  }

  Expected<void, std::string> write(SecretKey key, std::string_view secret) override {
    // Every reader of the item expects text; refusing here keeps an unreadable item out.
    if (!is_valid_utf8(secret)) {
      return Unexpected{std::string("the secret to store is not valid UTF-8 text")};
    }
    if (auto done = call(Op::kWrite, key, secret); !done) return Unexpected{done.error()};
    return {};
  }

  Expected<void, std::string> erase(SecretKey key) override {
    if (auto done = call(Op::kErase, key, {}); !done) return Unexpected{done.error()};
    return {};
  }

 private:
  Outcome call(Op op, SecretKey key, std::string_view secret) {
    Worker* worker = start_worker();
    if (worker == nullptr) {
      return Unexpected{std::string("the secret store could not start its worker thread")};
    }
    auto job = std::make_shared<Job>();
    job->op = op;
    job->service = std::string(key.service);
    job->account = std::string(key.account);
    job->secret = std::string(secret);
    worker->submit(job);
    std::unique_lock lock(job->mutex);
    if (!job->settled.wait_for(lock, std::chrono::seconds(kTimeLimitSeconds + kWorkerGraceSeconds),
                               [&] { return job->outcome.has_value(); })) {
      return Unexpected{time_limit_message()};
    }
    return std::move(*job->outcome);
  }

  // The worker starts with the first call, so that commands that never touch the vault start no
  // thread and no D-Bus connection.
  Worker* start_worker() {
    std::lock_guard lock(mutex_);
    if (!worker_) {
      try {
        worker_ = std::make_unique<Worker>();
      } catch (const std::system_error&) {
        return nullptr;
      }
    }
    return worker_.get();
  }

  std::mutex mutex_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace

std::unique_ptr<Vault> make_secret_service_vault() {
  return std::make_unique<SecretServiceVault>();
}

}  // namespace pebblet
