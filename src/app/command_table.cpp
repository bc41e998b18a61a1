#include "app/command_table.hpp"

#include "app/config_commands.hpp"
#include "app/window_commands.hpp"

namespace pebblet {

std::span<const CommandSpec> command_table() {
  static constexpr CommandSpec kCommands[] = {
      command<&get_config>("get_config", Runs::Sync),
      command<&save_config, "cfg">("save_config", Runs::Sync),
      command<&set_always_on_top, "on">("set_always_on_top", Runs::Sync),
      command<&set_always_on_bottom, "on">("set_always_on_bottom", Runs::Sync),
  };
  return kCommands;
}

}  // namespace pebblet
