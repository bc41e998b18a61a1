#include "app/host.hpp"

#include "app/command_table.hpp"

namespace pebblet {

Result<std::unique_ptr<Host>> Host::start(const AppDirs& dirs, WindowControl* window,
                                          Dispatcher::Post post, std::unique_ptr<Vault> vault) {
  auto cfg = load_config(config_file_in(dirs.config));
  if (!cfg) return fail(cfg.error());
  auto db = Db::open(dirs.data);
  if (!db) return fail(db.error());
  auto state = std::make_unique<AppState>(std::move(*cfg), std::move(*db), std::move(vault));
  return std::unique_ptr<Host>(new Host(dirs, std::move(state), window, std::move(post)));
}

Host::Host(const AppDirs& dirs, std::unique_ptr<AppState> state, WindowControl* window,
           Dispatcher::Post post)
    : dirs_(dirs),
      state_(std::move(state)),
      dispatcher_(CommandContext{state_.get(), &dirs_, window}, command_table(), workers_,
                  std::move(post)) {}

}  // namespace pebblet
