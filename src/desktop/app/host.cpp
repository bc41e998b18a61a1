#include "app/host.hpp"

#include <iostream>

#include "app/command_table.hpp"

namespace pebblet {

Result<std::unique_ptr<Host>> Host::start(const AppDirs& dirs, WindowControl* window,
                                          Dispatcher::Post post, std::unique_ptr<Vault> vault) {
  auto cfg = load_config(config_file_in(dirs.config));
  if (!cfg) return fail(cfg.error());
  // The store serves the conversation only: when it cannot be opened the host still starts, and
  // the commands that need it answer with the reason, which names the file and what to do.
  auto opened = Db::open(dirs.data);
  if (!opened) std::cerr << "pebblet: " << opened.error().display() << '\n';
  Db db = opened ? std::move(*opened) : Db::unavailable(opened.error());
  if (db.set_aside) {
    std::cerr << "pebblet: the conversation store " << db.path.string() << " was damaged ("
              << db.set_aside->reason << "); it is kept as " << db.set_aside->kept_as.string()
              << " and a new store was started\n";
  }
  return std::unique_ptr<Host>(
      new Host(dirs, std::move(*cfg), std::move(db), std::move(vault), window, std::move(post)));
}

Host::Host(const AppDirs& dirs, QuilloConfig config, Db store, std::unique_ptr<Vault> vault,
           WindowControl* window, Dispatcher::Post post)
    : dirs_(dirs),
      // Commands that waited on the network continue on the workers, never on the network thread.
      state_(std::make_unique<AppState>(
          std::move(config), std::move(store), std::move(vault),
          [this](std::function<void()> resume) { workers_.submit(std::move(resume)); })),
      dispatcher_(CommandContext{state_.get(), &dirs_, window}, command_table(), workers_,
                  std::move(post)) {}

Host::~Host() {
  // Calls still on the network end at once with an error, their commands answer, and only then
  // does the state they use go away.
  state_->http.shutdown();
  dispatcher_.wait_idle();
}

}  // namespace pebblet
