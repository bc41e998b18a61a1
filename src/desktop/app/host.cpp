#include "app/host.hpp"

#include <exception>
#include <iostream>
#include <utility>

#include "app/command_table.hpp"
#include "app/local_services.hpp"

namespace pebblet {
namespace {

// The store serves the conversation only: when it cannot be opened the host still runs, and the
// commands that need it answer with the reason, which names the file and what to do.
Result<Db> try_open(const AppDirs& dirs) {
  try {
    return Db::open(dirs.data);
  } catch (const std::exception& e) {
    return fail(QuilloError::message(std::string("the conversation store could not be opened: ") +
                                     e.what()));
  }
}

// Writes the notices of the start (on std::cerr, where the user sees them).
Db open_store(const AppDirs& dirs) {
  auto opened = try_open(dirs);
  if (!opened) {
    std::cerr << "pebblet: " << opened.error().display() << '\n';
    return Db::unavailable(opened.error());
  }
  Db db = std::move(*opened);
  if (db.set_aside) {
    std::cerr << "pebblet: the conversation store " << db.path.string() << " was damaged ("
              << db.set_aside->reason << "); it is kept as " << db.set_aside->kept_as.string()
              << " and a new store was started\n";
  }
  return db;
}

}  // namespace

Result<std::unique_ptr<Host>> Host::start(const AppDirs& dirs, WindowControl* window,
                                          Dispatcher::Post post, std::unique_ptr<Vault> vault,
                                          EventSink* events) {
  auto cfg = load_config(config_file_in(dirs.config));
  if (!cfg) return fail(cfg.error());
  std::unique_ptr<Host> host(
      new Host(dirs, std::move(*cfg), std::move(vault), window, std::move(post), events));
  host->open_store_on_worker();
  return host;
}

Host::Host(const AppDirs& dirs, QuilloConfig config, std::unique_ptr<Vault> vault,
           WindowControl* window, Dispatcher::Post post, EventSink* events)
    : dirs_(dirs),
      state_(std::make_unique<AppState>(
          std::move(config),
          // A stand-in until the worker has opened the store; nobody sees it, since the worker
          // holds the lock from before any command can run until the real handle is in place.
          Db::unavailable(QuilloError::plain("the conversation store is not open yet")),
          std::move(vault),
          // Commands that waited on the network continue on the workers, never on the network
          // thread.
          [this](std::function<void()> resume) { workers_.submit(std::move(resume)); })),
      dispatcher_(CommandContext{state_.get(), &dirs_, window, events}, command_table(), workers_,
                  std::move(post)) {
  // Profile rewrites run on the workers, after the turn that made them due has answered.
  state_->memory.set_runner(
      [this](std::function<void()> work) { workers_.submit(std::move(work)); });
  state_->voice_engine = make_voice_engine_service(dirs_);
  state_->proxy = make_proxy_service(dirs_, *state_);
  route_to_local_services(*state_);
}

void Host::open_store_on_worker() {
  // Opening may take a while (SQLite recovery, a damaged file set aside, a slow disk) and must
  // not hold up the window. Promises are shared: each is set on the worker while the other side
  // may already be going away.
  auto locked = std::make_shared<std::promise<void>>();
  auto opened = std::make_shared<std::promise<void>>();
  auto is_locked = locked->get_future();
  store_opened_ = opened->get_future();
  workers_.submit([this, locked, opened] {
    {
      auto db = state_->db.lock();
      locked->set_value();
      if (db) **db = open_store(dirs_);
    }
    opened->set_value();
  });
  is_locked.wait();
}

void Host::wait_for_store() const {
  if (store_opened_.valid()) store_opened_.wait();
}

Host::~Host() {
  // Calls still on the network end at once with an error, their commands answer, and only then
  // does the state they use go away.
  // A profile rewrite still under way is dropped quietly: its call ends with the others.
  state_->memory.drop_rewrite();
  state_->http.shutdown();
  dispatcher_.wait_idle();
  state_->memory.wait_idle();
  wait_for_store();
}

}  // namespace pebblet
