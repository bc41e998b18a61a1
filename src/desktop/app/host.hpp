#pragma once

#include <future>
#include <memory>

#include "app/dispatcher.hpp"
#include "core/thread_pool.hpp"

namespace pebblet {

// The running host: the shared state made by the setup hook, the worker pool of the asynchronous
// commands and the dispatcher over the command table.
class Host {
 public:
  // The setup hook: loads and repairs config.json, and starts opening the store (which records a
  // new session) on a worker. Only the configuration is read before it returns: the store opens
  // meanwhile, holding the store's lock until it is open, so the commands that need the store
  // wait for it and the others never do. Its notices (a damaged file set aside, a store that
  // cannot be opened) go to std::cerr from the worker.
  // `window` may be null (no window, as in `pebblet call`); `post` brings asynchronous answers
  // back to the thread that serves the page.
  // `vault` is the secret store that keeps the proxy account. `events` carries the commands'
  // events to the page; null (no page) drops them. It must outlive the host.
  static Result<std::unique_ptr<Host>> start(const AppDirs& dirs, WindowControl* window,
                                             Dispatcher::Post post, std::unique_ptr<Vault> vault,
                                             EventSink* events = nullptr);

  void dispatch(std::string_view name, const Json& args, CommandReply reply) const {
    dispatcher_.dispatch(name, args, std::move(reply));
  }
  AppState& state() { return *state_; }
  // Blocks until the store's opening has ended and its notices are written.
  void wait_for_store() const;

  // Ends the calls still on the network and waits until every command has answered and the
  // store has been opened.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

 private:
  Host(const AppDirs& dirs, QuilloConfig config, std::unique_ptr<Vault> vault,
       WindowControl* window, Dispatcher::Post post, EventSink* events);
  // Starts opening the store on a worker; returns once that worker holds the store's lock.
  void open_store_on_worker();

  // Commands only run on the workers between network waits, so a few suffice however many calls
  // are in flight.
  static constexpr std::size_t kWorkers = 4;

  // Declared in this order: the workers outlive the state, which the commands they run use.
  AppDirs dirs_;
  ThreadPool workers_{kWorkers};
  std::unique_ptr<AppState> state_;
  Dispatcher dispatcher_;
  // Ready once the store is open (or known to be unavailable).
  std::future<void> store_opened_;
};

}  // namespace pebblet
